// Round trips of a synchronous ExecXML on one connection to the reference server, next to
// libcurl posting the same body in a loop (the transport's overhead), and the "gzipv2" framing of
// a 16 MB XML answer next to zlib's own compress2/uncompress.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "client/common/IniFile.h"
#include "client/common/NXMLUtils.h"
#include "client/serverconn/CompressionUtils.h"
#include "client/serverconn/HTTPClient.h"
#include "client/serverconn/NServerMain.h"
#include "testing/appserver/AppServer.h"

namespace {

constexpr const char* kRequest = "<TEST action=\"echo\" ID=\"1\" NAME=\"Запрос\"/>";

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
    return "http://127.0.0.1:" + std::to_string(Server().Port()) + "/";
}

void BM_ExecXML(benchmark::State& state) {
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
    velm::StampRequest(element, false, true);
    velm::TfxHttpParams params;
    params.AddParam("method", std::string("job_process"));
    params.AddParam("sessionid", session.SessionID());
    params.AddParam("task", element.Xml());
    const std::string body = params.GetURLStr();
    CURL* curl = curl_easy_init();
    curl_slist* headers =
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded;charset=utf-8");
    const std::string url = Url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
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
    std::string out(compressBound(Answer().size()), '\0');
    for (auto _ : state) {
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

}  // namespace

BENCHMARK_MAIN();
