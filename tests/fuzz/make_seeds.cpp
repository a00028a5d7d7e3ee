// orvik-fuzz-seeds TARGET FOLDER: writes the seed inputs of a fuzz target
// into FOLDER, from which they are minimised into tests/fuzz/corpus/TARGET
// (orvik-fuzz-TARGET -merge=1 tests/fuzz/corpus/TARGET FOLDER). Built with
// the fuzz build only; the corpus in the tree is what the runs use.
//
// worker: small pictures of the decoding tests' fixtures (baseline,
// 4:4:4, grey, progressive, arithmetic, restart markers, 101 scans), whole
// and cut, in blocks of several sizes, under both palettes and each kind
// of end (the input's layout is in worker_target.cpp).
//
// exif: APP1 segments of EXIF blocks, sound (each orientation, both byte
// orders, the tag after other entries) and damaged (cut, offsets past the
// end, wrong types and counts).
//
// The worker's seeds also hold pictures with an EXIF orientation, under
// both palettes and in true colour.
//
// queue: hand-made byte streams of one sender: whole transfers, transfers
// cut inside the greeting, a header and a block, wrong greetings, headers
// that break a rule in the middle of a file, a block over the cap, empty
// and missing blocks, data lengths other than the block size, unknown codes
// and priorities, more elements outside a file than one turn delivers.
#include <array>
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
    // Upright photos: turned and mirrored files, in each palette and in
    // true colour (option bit 7).
    Bytes colour = MakeJpeg(JpegKind::Colour, 40, 24);
    Bytes progressive = MakeJpeg(JpegKind::Progressive, 40, 24);
    for (int orientation : {3, 6, 8})
        for (std::uint8_t palette : {std::uint8_t{0x00}, std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            std::string name = "orientation" + std::to_string(orientation) + "-" +
                               (palette == 0x80 ? "true" : palette == 0x01 ? "grey" : "colour");
            WriteSeed(folder, name, WorkerInput(palette | 0x02, 63, {0, 2}, WithExifOrientation(colour, orientation), 100000));
            WriteSeed(folder, name + "-progressive-cut",
                      WorkerInput(palette | 0x10, 15, {1}, WithExifOrientation(progressive, orientation), 900));
        }
    WriteSeed(folder, "true-colour-grey", WorkerInput(0x81, 255, {3}, MakeJpeg(JpegKind::Grey, 40, 24), 100000));
    // Not a JPEG file at all, and an empty transfer.
    WriteSeed(folder, "text", WorkerInput(0, 0, {}, Bytes{'h', 'e', 'l', 'l', 'o'}, 5));
    WriteSeed(folder, "empty", WorkerInput(0x08, 0, {}, {}, 0));
}

// One sender's byte stream, built element by element.
struct Stream {
    Bytes bytes;
    Stream& Greeting(std::uint32_t version = 1)
    {
        bytes.insert(bytes.end(), {'O', 'R', 'V', 'Q'});
        Put32(version);
        return *this;
    }
    Stream& Element(std::uint32_t code, const Bytes& block, bool hasBlock = true,
                    std::uint8_t priority = 0, std::int64_t dataLength = -1,
                    std::uint8_t flags = 0xFF, std::uint16_t reserved = 0,
                    std::int64_t blockSize = -1)
    {
        Put32(code);
        Put32(static_cast<std::uint32_t>(dataLength >= 0 ? dataLength : static_cast<std::int64_t>(block.size())));
        Put32(static_cast<std::uint32_t>(blockSize >= 0 ? blockSize : hasBlock ? static_cast<std::int64_t>(block.size()) : 0));
        bytes.push_back(flags != 0xFF ? flags : hasBlock ? 1 : 0);
        bytes.push_back(priority);
        bytes.push_back(static_cast<std::uint8_t>(reserved));
        bytes.push_back(static_cast<std::uint8_t>(reserved >> 8));
        if (hasBlock)
            bytes.insert(bytes.end(), block.begin(), block.end());
        return *this;
    }
    Stream& Start(const std::string& path)
    {
        Bytes block(path.begin(), path.end());
        block.push_back(0);
        return Element(1, block);
    }
    Stream& Data(std::size_t count, std::uint8_t fill) { return Element(3, Bytes(count, fill)); }
    Stream& End(std::uint32_t code = 7) { return Element(code, {}, false); }
    Stream& Window(std::uint32_t window)
    {
        return Element(8, {static_cast<std::uint8_t>(window), static_cast<std::uint8_t>(window >> 8),
                           static_cast<std::uint8_t>(window >> 16), static_cast<std::uint8_t>(window >> 24)});
    }
    Stream& Cut(std::size_t count)
    {
        bytes.resize(bytes.size() - std::min(count, bytes.size()));
        return *this;
    }
    void Put32(std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
};

void WriteQueueSeeds(const std::string& folder)
{
    Bytes jpeg = MakeJpeg(JpegKind::Colour, 16, 16);
    auto seed = [&](const char* name, const Stream& stream) { WriteSeed(folder, name, stream.bytes); };
    seed("greeting-only", Stream().Greeting());
    seed("greeting-cut", Stream().Greeting().Cut(3));
    seed("greeting-version-2", Stream().Greeting(2).Start("a.jpg").End());
    seed("whole-file", Stream().Greeting().Window(1234).Start("C:\\dir\\a.jpg")
                           .Element(3, jpeg).End());
    seed("two-files", Stream().Greeting().Start("a.jpg").Data(100, 1).Data(3, 2).End(6)
                          .Start("b.txt").Data(10, 3).End());
    seed("cut-in-block", Stream().Greeting().Start("a.jpg").Data(100, 1).Data(50, 2).Cut(20));
    seed("cut-in-header", Stream().Greeting().Start("a.jpg").Data(10, 1).Data(5, 2).Cut(10));
    seed("hang-up-in-file", Stream().Greeting().Window(7).Start("a.jpg").Data(64, 9));
    seed("hang-up-between-files", Stream().Greeting().Start("a.jpg").Data(8, 1).End().Window(9));
    seed("bad-reserved-in-file",
         Stream().Greeting().Start("a.jpg").Data(8, 1).Element(3, Bytes(4, 2), true, 0, -1, 0xFF, 1)
             .Data(8, 3).End());
    seed("bad-flags", Stream().Greeting().Start("a.jpg").Element(3, Bytes(4, 2), true, 0, -1, 3).End());
    seed("bad-priority", Stream().Greeting().Element(99, Bytes(2, 2), true, 16).Start("a.jpg").End());
    seed("size-without-block",
         Stream().Greeting().Start("a.jpg").Element(3, {}, false, 0, 5, 0, 0, 5).End());
    seed("block-over-cap",
         Stream().Greeting().Start("a.jpg").Element(3, Bytes(16, 1), true, 0, -1, 0xFF, 0,
                                                   std::int64_t{64} * 1024 * 1024 + 1));
    seed("block-at-cap-cut",
         Stream().Greeting().Start("a.jpg").Element(3, Bytes(64, 1), true, 0, -1, 0xFF, 0,
                                                   std::int64_t{64} * 1024 * 1024));
    seed("empty-and-missing-blocks",
         Stream().Greeting().Start("a.jpg").Element(3, {}, true).Element(3, {}, false).Element(6, Bytes(3, 1))
             .Element(1, {}, false).Element(8, Bytes(2, 1)).End());
    seed("length-words", Stream().Greeting().Start("a.jpg").Element(3, Bytes(10, 1), true, 5, 4)
                             .Element(3, Bytes(10, 2), true, 15, 1000).Element(1, Bytes(4, 'x'), true, 0, 77)
                             .End(7));
    Stream outside;
    outside.Greeting();
    for (int i = 0; i < 20; ++i)
        outside.Element(static_cast<std::uint32_t>(100 + i), Bytes(static_cast<std::size_t>(i), 5), i % 2 == 0);
    outside.Start("late.jpg").Data(4, 4).End();
    seed("outside-files-beyond-a-turn", outside);
    seed("end-before-start", Stream().Greeting().End(6).End(7).Start("a.jpg").Data(1, 1));
}

// An EXIF segment's data: the mark, the byte order, 42, the first IFD at
// ifd with the entries given (tag, type, count, the value's first 16 bits).
Bytes ExifSeed(bool bigEndian, std::uint32_t ifd, const std::vector<std::array<std::uint32_t, 4>>& entries)
{
    Bytes out{'E', 'x', 'i', 'f', 0, 0};
    auto put16 = [&](std::uint32_t v) {
        std::uint8_t high = static_cast<std::uint8_t>(v >> 8), low = static_cast<std::uint8_t>(v);
        out.push_back(bigEndian ? high : low);
        out.push_back(bigEndian ? low : high);
    };
    auto put32 = [&](std::uint32_t v) {
        put16(bigEndian ? v >> 16 : v & 0xFFFF);
        put16(bigEndian ? v & 0xFFFF : v >> 16);
    };
    out.push_back(bigEndian ? 'M' : 'I');
    out.push_back(bigEndian ? 'M' : 'I');
    put16(42);
    put32(ifd);
    while (out.size() < 6 + ifd)
        out.push_back(0);
    put16(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        put16(e[0]);
        put16(e[1]);
        put32(e[2]);
        put16(e[3]);
        put16(0);
    }
    put32(0);
    return out;
}

void WriteExifSeeds(const std::string& folder)
{
    for (std::uint32_t orientation = 1; orientation <= 8; ++orientation)
        WriteSeed(folder, "orientation" + std::to_string(orientation),
                  ExifSeed(orientation % 2 == 0, 8, {{0x010F, 2, 4, 0x724F}, {0x0112, 3, 1, orientation}}));
    WriteSeed(folder, "far-ifd", ExifSeed(false, 40, {{0x0112, 3, 1, 6}}));
    WriteSeed(folder, "wrong-type", ExifSeed(true, 8, {{0x0112, 4, 1, 6}}));
    WriteSeed(folder, "out-of-range", ExifSeed(false, 8, {{0x0112, 3, 1, 9}}));
    Bytes cut = ExifSeed(false, 8, {{0x0112, 3, 1, 6}});
    cut.resize(20);
    WriteSeed(folder, "cut", cut);
    Bytes past = ExifSeed(false, 8, {{0x0112, 3, 1, 6}});
    past[10] = 0xF0;
    past[13] = 0xFF;
    WriteSeed(folder, "ifd-past-the-end", past);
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
    if (target == "exif") {
        WriteExifSeeds(argv[2]);
        return 0;
    }
    if (target == "queue") {
        WriteQueueSeeds(argv[2]);
        return 0;
    }
    std::fprintf(stderr, "orvik-fuzz-seeds: no seeds made for %s\n", argv[1]);
    return 2;
}
