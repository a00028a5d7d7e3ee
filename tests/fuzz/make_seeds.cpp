// orvik-fuzz-seeds TARGET FOLDER: writes the seed inputs of a fuzz target
// into FOLDER, from which they are minimised into tests/fuzz/corpus/TARGET
// (orvik-fuzz-TARGET -merge=1 tests/fuzz/corpus/TARGET FOLDER). Built with
// the fuzz build only; the corpus in the tree is what the runs use.
//
// worker: small pictures of the decoding tests' fixtures (baseline,
// 4:4:4, grey, progressive, arithmetic, restart markers, 101 scans), whole
// and cut, in blocks of several sizes, under both palettes and each kind
// of end (the input's layout is in worker_target.cpp).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/jpeg_fixtures.h"

namespace {

void WriteSeed(const std::string& folder, const std::string& name, const Bytes& bytes)
{
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// options, unit, sizes, then the data.
Bytes WorkerInput(std::uint8_t options, std::uint8_t unit, const Bytes& sizes, const Bytes& jpeg,
                  std::size_t keep)
{
    Bytes input{options, unit, static_cast<std::uint8_t>(sizes.size())};
    input.insert(input.end(), sizes.begin(), sizes.end());
    input.insert(input.end(), jpeg.begin(), jpeg.begin() + static_cast<long>(std::min(keep, jpeg.size())));
    return input;
}

void WriteWorkerSeeds(const std::string& folder)
{
    struct Picture {
        const char* name;
        Bytes jpeg;
    };
    const Picture pictures[] = {
        {"colour", MakeJpeg(JpegKind::Colour, 48, 32)},
        {"colour444", MakeJpeg(JpegKind::Colour444, 33, 17)},
        {"grey", MakeJpeg(JpegKind::Grey, 40, 24)},
        {"progressive", MakeJpeg(JpegKind::Progressive, 64, 48)},
        {"arithmetic", MakeJpeg(JpegKind::Arithmetic, 32, 32)},
        {"arithmetic-progressive", MakeJpeg(JpegKind::ArithmeticProgressive, 24, 24)},
        {"restart", MakeJpeg(JpegKind::Restart, 64, 32)},
        {"many-scans", MakeManyScanJpeg(16, 16, 101)},
    };
    // options: bit 0 grey, bits 1-2 refresh, bits 3-4 end kind, bit 5 code 8.
    struct Variant {
        const char* name;
        std::uint8_t options;
        std::uint8_t unit;
        Bytes sizes;
        int keepPercent;
    };
    const Variant variants[] = {
        {"whole", 0x02, 255, {3}, 100},                 // 1024-byte blocks, code 7
        {"grey-small-blocks", 0x01 | 0x08, 0, {0, 6, 200}, 100},  // 1, 7, 201 bytes, code 6
        {"one-block-no-end", 0x04 | 0x18, 0, {}, 100},  // end left to the closing elements
        {"cut", 0x10 | 0x20, 63, {0, 1}, 55},           // ends with an empty data element
        {"cut-grey", 0x01 | 0x06, 15, {1}, 30},
    };
    for (const Picture& picture : pictures)
        for (const Variant& variant : variants)
            WriteSeed(folder, std::string(picture.name) + "-" + variant.name,
                      WorkerInput(variant.options, variant.unit, variant.sizes, picture.jpeg,
                                  picture.jpeg.size() * static_cast<std::size_t>(variant.keepPercent) / 100));
    // Not a JPEG file at all, and an empty transfer.
    WriteSeed(folder, "text", WorkerInput(0, 0, {}, Bytes{'h', 'e', 'l', 'l', 'o'}, 5));
    WriteSeed(folder, "empty", WorkerInput(0x08, 0, {}, {}, 0));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: orvik-fuzz-seeds TARGET FOLDER\n");
        return 2;
    }
    std::string target = argv[1];
    if (target == "worker") {
        WriteWorkerSeeds(argv[2]);
        return 0;
    }
    std::fprintf(stderr, "orvik-fuzz-seeds: no seeds made for %s\n", argv[1]);
    return 2;
}
