// Sign of a 1 KB document through the service's HTTP interface next to the direct call of the
// signing object, both over the same crypto adapter library (the recording test library beside
// this program, whose signature is cheap, so the difference is what the service adds: the
// connection, the JSON body, the certificate description, the XML document, Base64, the log
// lines and the answer).
// Run: build/bench/quillhost/bench_quillhost_sign [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/Environment.h"
#include "quillhost/crypto/NCryptoCert.h"
#include "quillhost/crypto/NCryptoServ.h"
#include "quillhost/service/ServModule.h"
#include "quillhost/wcrypto/Base64.h"

namespace {

using namespace velm;

TBytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const TBytes& Certificate() {
    static const TBytes der = ReadFile(std::string(VELM_QH_FIXTURES) + "/gost.der");
    return der;
}

const TBytes& Document() {
    static const TBytes data = [] {
        TBytes d(1024);
        for (std::size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<std::uint8_t>(i * 7);
        return d;
    }();
    return data;
}

void BM_SignDirect(benchmark::State& state) {
    const ICryptoSignProcPtr signProc = NewSignProc();
    ApplySignParams(*signProc, SplitNameValueList("PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1"));
    for (auto _ : state) {
        const ICertificateInfoPtr cert = CertificateInfoFromBytes(Certificate());
        benchmark::DoNotOptimize(signProc->Sign(Document(), *cert, true));
    }
}
BENCHMARK(BM_SignDirect);

class TQuietUi : public IServiceUi {
  public:
    void Run(const std::string&, const std::function<void()>&) override {}
    void Wake() override {}
    bool AskAllowOrigin(const std::string&) override { return false; }
    TUserAnswer Ask(const TUserQuestion&) override { return {}; }
    void SetForgetHandler(std::function<void()>) override {}
};

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

void BM_SignThroughHttp(benchmark::State& state) {
    const std::string home = std::filesystem::temp_directory_path() / "velm-qh-sign-bench";
    std::filesystem::create_directories(home + "/run");
    SetEnvironmentValue("USERPROFILE", home);
    SetEnvironmentValue("XDG_RUNTIME_DIR", home + "/run");
    TQuietUi ui;
    TQuillhostSettings settings;
    settings.HttpPort = 0;
    settings.HttpsPort = 0;
    settings.PortsFile = home + "/ports";
    TdmQuillhost service(settings, ui, {}, {}, std::make_unique<TOriginPolicy>("", "", nullptr));
    if (!service.Start()) {
        state.SkipWithError("the service did not start");
        return;
    }
    const std::string body =
        "{\"Params\":\"PKCS7_SIGN=1;PKCS7_INCLUDE_CERTIFICATE=1\",\"Cert\":\"" +
        Base64Encode(Certificate(), false) +
        "\",\"XMLData\":\"<docs><doc id=\\\"1\\\"><stringForSign><![CDATA[" +
        Base64Encode(Document(), false) + "]]></stringForSign></doc></docs>\"}";
    const std::string url =
        "http://127.0.0.1:" + std::to_string(service.BoundHttpPort()) + "/?act=Sign";
    // Pages send their body at once; curl would wait for "100 Continue" first.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (auto _ : state) {
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK)
            state.SkipWithError("request failed");
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        if (status != 200)
            state.SkipWithError("status is not 200");
    }
    curl_slist_free_all(headers);
    service.Stop();
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_SignThroughHttp);

}  // namespace

BENCHMARK_MAIN();
