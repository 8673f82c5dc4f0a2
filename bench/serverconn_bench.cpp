// Round trips of a synchronous ExecXML on one connection to the reference server, next to
// libcurl posting the same body in a loop (the transport's overhead), the "gzipv2" framing of
// a 16 MB XML answer next to zlib's own compress2/uncompress, and the floor of reading
// compressed get_file answers: inflating and Base64-decoding them with zlib or libdeflate and
// OpenSSL's decoder, next to the client's own "gzipv2" expansion.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/common/IniFile.h"
#include "client/common/NXMLUtils.h"
#include "client/serverconn/CompressionUtils.h"
#include "client/serverconn/HTTPClient.h"
#include "client/serverconn/NServerMain.h"
#include "testing/appserver/AppServer.h"

namespace {

// A small echo request whose NAME attribute is Cyrillic, so non-ASCII text travels in every round
// trip.
constexpr const char* kRequest = "<TEST action=\"echo\" ID=\"1\" NAME=\"Запрос\"/>";

// The reference server is created and started on first use and then shared by BM_ExecXML and
// BM_CurlPost. Its log goes to /dev/null so that writing it adds nothing to the timings.
velm::appserver::TAppServer& Server() {
    static auto server = [] {
        velm::appserver::TServerConfig config;
        config.LogFile = "/dev/null";
        auto created = std::make_unique<velm::appserver::TAppServer>(config);
        created->Start();
        return created;
    }();
    return *server;
}

std::string Url() {
    // Calling Server() here starts the server, if it is not running yet, before its port is read.
    return "http://127.0.0.1:" + std::to_string(Server().Port()) + "/";
}

void BM_ExecXML(benchmark::State& state) {
    // The connection is configured from an in-memory ini file with client compression off.
    // OpenNoBody runs before the loop, so the login is not timed, and Done closes the global
    // connection after it.
    const velm::TIniFile ini = velm::TIniFile::Parse(
        "[SERVER]\nServerMode=HTTP\nClientCompression=FALSE\n[HTTP]\nURL=" + Url() + "\n");
    velm::GlobalServer->Init(&ini);
    velm::GlobalServer->OpenNoBody();
    for (auto _ : state) {
        benchmark::DoNotOptimize(velm::ExecXML(kRequest));
    }
    state.SetItemsProcessed(state.iterations());
    velm::GlobalServer->Done();
}
// Real time is measured because most of each iteration is spent waiting for the server, not on
// this thread's CPU.
BENCHMARK(BM_ExecXML)->UseRealTime();

size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

void BM_CurlPost(benchmark::State& state) {
    // The same form body as the stamped request, with the session of a fresh anonymous login.
    const velm::TIniFile ini =
        velm::TIniFile::Parse("[SERVER]\nServerMode=HTTP\n[HTTP]\nURL=" + Url() + "\n");
    velm::TNServer session;
    session.Init(&ini);
    session.OpenNoBody();
    const velm::TXMLNode element = velm::GetXMLRoot(kRequest);
    // The body is built the way the client builds one: the stamped request as task, with method
    // and the session from a real login, so only the transport differs from BM_ExecXML.
    velm::StampRequest(element, false, true);
    velm::TfxHttpParams params;
    params.AddParam("method", std::string("job_process"));
    params.AddParam("sessionid", session.SessionID());
    params.AddParam("task", element.Xml());
    const std::string body = params.GetURLStr();
    // One easy handle serves every iteration, so libcurl keeps the connection alive between posts
    // instead of reconnecting.
    CURL* curl = curl_easy_init();
    curl_slist* headers =
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded;charset=utf-8");
    const std::string url = Url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    // An empty proxy string makes libcurl ignore proxy settings from the environment, so posts go
    // straight to loopback.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    for (auto _ : state) {
        curl_easy_perform(curl);
    }
    state.SetItemsProcessed(state.iterations());
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_CurlPost)->UseRealTime();

const std::string& Answer() {
    // Rows are appended until the text reaches 16 MiB. Names cycle over 977 values and sums over
    // 100000; row 1000, for example, has NAME "Получатель 23" and SUM "37000.00". The text is
    // built once and is the same on every run.
    static const std::string text = [] {
        std::string xml = "<DATASET>";
        for (int i = 0; xml.size() < 16u * 1024 * 1024; ++i) {
            xml += "<ROW ID=\"" + std::to_string(i) + "\" NAME=\"Получатель " +
                   std::to_string(i % 977) + "\" SUM=\"" + std::to_string(i * 37 % 100000) +
                   ".00\"/>";
        }
        return xml + "</DATASET>";
    }();
    return text;
}

void BM_GzipV2Compress(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(velm::CompressData(Answer()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Answer().size()));
}
BENCHMARK(BM_GzipV2Compress)->Unit(benchmark::kMillisecond);

void BM_ZlibCompress2(benchmark::State& state) {
    // The buffer is sized with compressBound, so compress2 never runs out of room.
    std::string out(compressBound(Answer().size()), '\0');
    for (auto _ : state) {
        // compress2 overwrites length with the packed size, so it is reset to the buffer size on
        // every iteration.
        uLongf length = out.size();
        compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                  reinterpret_cast<const Bytef*>(Answer().data()), Answer().size(),
                  Z_DEFAULT_COMPRESSION);
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Answer().size()));
}
BENCHMARK(BM_ZlibCompress2)->Unit(benchmark::kMillisecond);

void BM_GzipV2Decompress(benchmark::State& state) {
    // The framed answer is made once, outside the loop, so only expansion is timed.
    const std::string framed = velm::CompressData(Answer());
    for (auto _ : state) {
        benchmark::DoNotOptimize(velm::DecompressData(framed));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Answer().size()));
}
BENCHMARK(BM_GzipV2Decompress)->Unit(benchmark::kMillisecond);

void BM_ZlibUncompress(benchmark::State& state) {
    std::string packed(compressBound(Answer().size()), '\0');
    uLongf packedLength = packed.size();
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packedLength,
              reinterpret_cast<const Bytef*>(Answer().data()), Answer().size(),
              Z_DEFAULT_COMPRESSION);
    // The output buffer is exactly the original size. uncompress replaces length with the count it
    // wrote, so length is reset on each pass.
    std::string out(Answer().size(), '\0');
    for (auto _ : state) {
        uLongf length = out.size();
        uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                   reinterpret_cast<const Bytef*>(packed.data()), packedLength);
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Answer().size()));
}
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);

// get_file answers as the reference server sends them compressed: each 100000-byte part of a
// file in Base64 inside an XML element, "gzipv2" (zlib level 1, the server's default). The files
// are random bytes (argument 0, as bench/server_update.sh publishes), this program's own file
// (argument 1, like a client's binaries), or the regular files under the folder named by
// VELM_BENCH_PUBLISHED (argument 2: the files a run of bench/server_update.sh published, so that
// the floor and the update read the same answers).
constexpr std::size_t kPart = 100000;

std::string FileContent(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Kind 1 is the running executable, read through /proc/self/exe. Kind 2 takes every regular file
// under the folder, skipping symlinks, since is_regular_file alone follows them. Otherwise the
// content is 8 MiB of seeded random bytes, the same on each run.
std::vector<std::string> PartContents(int kind) {
    if (kind == 1) {
        return {FileContent("/proc/self/exe")};
    }
    if (kind == 2) {
        std::vector<std::string> files;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(std::getenv("VELM_BENCH_PUBLISHED"))) {
            if (entry.is_regular_file() && !entry.is_symlink()) {
                files.push_back(FileContent(entry.path()));
            }
        }
        return files;
    }
    std::string bytes(8u << 20, '\0');
    std::mt19937_64 random(7);
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return {bytes};
}

// Arguments 0 and 1, and 2 when VELM_BENCH_PUBLISHED names a folder.
void PartKinds(benchmark::internal::Benchmark* benchmark) {
    // The upper bound of 2 adds the published-files argument only when the variable is set.
    benchmark->DenseRange(0, std::getenv("VELM_BENCH_PUBLISHED") != nullptr ? 2 : 1);
}

std::string Gzip(std::string_view text) {
    z_stream stream{};
    // 16 + MAX_WBITS selects the gzip wrapper instead of zlib's. Level 1 matches the server's
    // default.
    deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is large enough that one Z_FINISH call completes the member. The string is then
    // cut to total_out.
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

struct TAnswers {
    std::vector<std::string> Framed;  // "gzipv2" + gzip member
    // Raw bytes before Base64 across all parts; used for throughput.
    std::size_t PartBytes = 0;
};

// Answers are built once per kind, on the first call. Content is cut into 100000-byte parts, and
// the last part is shorter: 8 MiB gives 84 parts, the last of 88608 bytes.
const TAnswers& Answers(int kind) {
    static TAnswers made[3];
    TAnswers& answers = made[kind];
    if (answers.Framed.empty()) {
        for (const std::string& content : PartContents(kind)) {
            for (std::size_t at = 0; at < content.size(); at += kPart) {
                const std::size_t size = std::min(kPart, content.size() - at);
                // 4 × ceil(size / 3) characters plus one for the terminating NUL that
                // EVP_EncodeBlock writes; the resize to its return value drops the NUL. For 100000
                // bytes that is 133336 + 1.
                std::string base64(4 * ((size + 2) / 3) + 1, '\0');
                base64.resize(static_cast<std::size_t>(
                    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                    reinterpret_cast<const unsigned char*>(content.data() + at),
                                    static_cast<int>(size))));
                const std::string xml =
                    "<CLIENTUPDATE finished=\"0\" time=\"2024-03-05T14:07:09.250\">" + base64 +
                    "</CLIENTUPDATE>";
                // The framing is the 6-character "gzipv2" prefix before one gzip member; the
                // floors skip those 6 bytes.
                answers.Framed.push_back("gzipv2" + Gzip(xml));
                answers.PartBytes += size;
            }
        }
    }
    return answers;
}

// Decodes the Base64 text between the element's tags into `out`; the byte count.
std::size_t DecodePart(std::string_view xml, std::string& out) {
    // The Base64 text lies between the first '>' and the last "</".
    const std::size_t begin = xml.find('>') + 1;
    const std::size_t end = xml.rfind("</");
    // EVP_DecodeBlock counts three bytes for every four characters, padding included, so 133336
    // characters give 100002 rather than 100000.
    out.resize((end - begin) / 4 * 3);
    return static_cast<std::size_t>(EVP_DecodeBlock(
        reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(xml.data() + begin), static_cast<int>(end - begin)));
}

void BM_PartFloorZlib(benchmark::State& state) {
    const TAnswers& answers = Answers(static_cast<int>(state.range(0)));
    // 200000 bytes hold one inflated answer: 133336 Base64 characters plus the element's tags.
    std::string xml(2 * kPart, '\0');
    std::string part;
    for (auto _ : state) {
        for (const std::string& framed : answers.Framed) {
            z_stream stream{};
            // Each answer is a separate gzip member, so the stream is set up and ended once per
            // answer.
            inflateInit2(&stream, 16 + MAX_WBITS);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(framed.data() + 6));
            stream.avail_in = static_cast<uInt>(framed.size() - 6);
            stream.next_out = reinterpret_cast<Bytef*>(xml.data());
            stream.avail_out = static_cast<uInt>(xml.size());
            inflate(&stream, Z_FINISH);
            const std::size_t length = stream.total_out;
            inflateEnd(&stream);
            benchmark::DoNotOptimize(DecodePart(std::string_view(xml).substr(0, length), part));
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answers.PartBytes));
}
BENCHMARK(BM_PartFloorZlib)->Apply(PartKinds)->Unit(benchmark::kMillisecond);

void BM_PartFloorLibdeflate(benchmark::State& state) {
    const TAnswers& answers = Answers(static_cast<int>(state.range(0)));
    // One decompressor is allocated outside the loop and reused for every answer; the deleter
    // frees it.
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> decompressor(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    std::string xml(2 * kPart, '\0');
    std::string part;
    for (auto _ : state) {
        for (const std::string& framed : answers.Framed) {
            std::size_t length = 0;
            // libdeflate decompresses the whole member in one call into the fixed buffer and
            // reports the inflated size in length.
            libdeflate_gzip_decompress(decompressor.get(), framed.data() + 6, framed.size() - 6,
                                       xml.data(), xml.size(), &length);
            benchmark::DoNotOptimize(DecodePart(std::string_view(xml).substr(0, length), part));
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answers.PartBytes));
}
BENCHMARK(BM_PartFloorLibdeflate)->Apply(PartKinds)->Unit(benchmark::kMillisecond);

// The client's own expansion of the same answers (Base64 decoded as in the floors).
void BM_PartClientExpansion(benchmark::State& state) {
    const TAnswers& answers = Answers(static_cast<int>(state.range(0)));
    std::string part;
    for (auto _ : state) {
        for (const std::string& framed : answers.Framed) {
            // DecompressData takes the framed answer, prefix included, and returns a new string
            // each time, so its allocation is part of the timing.
            const std::string xml = velm::DecompressData(framed);
            benchmark::DoNotOptimize(DecodePart(xml, part));
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answers.PartBytes));
}
BENCHMARK(BM_PartClientExpansion)->Apply(PartKinds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
