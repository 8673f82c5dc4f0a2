// Base64 decoding of the tool set next to OpenSSL's decoders, on the text of one part of the
// server update (100000 bytes, one line, as the server sends it) and on 1 MB in lines of 76
// characters (a document to sign). OpenSSL's block decoder takes only clean text whose length is
// a multiple of four; its streaming decoder takes line breaks. Encoding: ours (one line, and in
// lines) next to OpenSSL's block encoder (one line) on 100000 bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>

#include "codec/Base64.h"

namespace {

std::vector<std::uint8_t> RandomBytes(std::size_t size) {
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

const std::string& Text(bool lines) {
    static const std::string part = velm::Base64Encode(RandomBytes(100000), false);
    static const std::string document = velm::Base64Encode(RandomBytes(1 << 20), true);
    return lines ? document : part;
}

void Ours(benchmark::State& state) {
    const std::string& text = Text(state.range(0) != 0);
    std::vector<std::uint8_t> out(velm::Base64DecodedSizeBound(text.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            velm::Base64DecodeInto(text, out.data(), velm::TBase64Strays::BlanksOnly));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Ours)->Arg(0)->Arg(1);

void OpenSslBlock(benchmark::State& state) {
    const std::string& text = Text(false);
    std::vector<std::uint8_t> out(velm::Base64DecodedSizeBound(text.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(OpenSslBlock);

void OpenSslStream(benchmark::State& state) {
    const std::string& text = Text(state.range(0) != 0);
    std::vector<std::uint8_t> out(velm::Base64DecodedSizeBound(text.size()));
    EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
    for (auto _ : state) {
        EVP_DecodeInit(context);
        int n = 0, last = 0;
        EVP_DecodeUpdate(context, out.data(), &n,
                         reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size()));
        EVP_DecodeFinal(context, out.data() + n, &last);
        benchmark::DoNotOptimize(n + last);
    }
    EVP_ENCODE_CTX_free(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(OpenSslStream)->Arg(0)->Arg(1);

void Encode(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = RandomBytes(100000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(velm::Base64Encode(bytes, state.range(0) != 0));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(Encode)->Arg(0)->Arg(1);

void OpenSslEncodeBlock(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = RandomBytes(100000);
    for (auto _ : state) {
        std::string out(velm::Base64EncodedSize(bytes.size()) + 1, '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                        static_cast<int>(bytes.size()));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(OpenSslEncodeBlock);

}  // namespace

BENCHMARK_MAIN();
