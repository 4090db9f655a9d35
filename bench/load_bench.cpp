// Loading a HEX file that fills the whole image (0x0000 to 0xFFFE, 16-byte
// records with checksums, CR LF line ends, as linkers write them), through the
// real file functions: time per image and per byte of the file.
#include "image/image.h"
#include "platform/line.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "testkit/ihex.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string full_image_hex()
{
    std::vector<uint8_t> image(IMAGE_SIZE);
    uint32_t seed = 12345;
    for (uint8_t& b : image) {
        seed = seed * 1103515245 + 12345;
        b = uint8_t((seed >> 16) & 0xFF);
    }
    return testkit::ihex_data(0, image.data(), image.size(), "\r\n") + testkit::ihex_end("\r\n");
}

struct HexFile {
    std::string path;
    size_t size = 0;
    HexFile()
    {
        char name[] = "/tmp/avrload-bench-XXXXXX";
        const int fd = mkstemp(name);
        const std::string text = full_image_hex();
        if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size())) abort();
        close(fd);
        path = name;
        size = text.size();
    }
    ~HexFile() { unlink(path.c_str()); }
};

void BM_LoadFullImage(benchmark::State& state)
{
    static HexFile file;
    std::string out, err;
    console_capture(&out, &err);
    uint16_t top = 0;
    for (auto _ : state) {
        uint8_t* image = nullptr;
        if (load_image(file.path.c_str(), &image, &top) < 0) {
            state.SkipWithError("the file did not load");
            break;
        }
        benchmark::DoNotOptimize(image);
        mem_free(image);
    }
    console_capture(nullptr, nullptr);
    if (top != IMAGE_SIZE - 1) state.SkipWithError("the image is not full");
    if (!err.empty()) state.SkipWithError(("warnings: " + err).c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size));
    state.counters["file_bytes"] = double(file.size);
}
BENCHMARK(BM_LoadFullImage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
