// Fixture pictures for the decoding tests, made with libjpeg's compressor
// in memory, and djpeg's reference output parsed from its BMP file.
#include "tests/support/jpeg_fixtures.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

#include <jpeglib.h>

namespace {

// A picture that makes the quantiser and the dithering work: colour
// gradients, a sharp diagonal edge and pseudo-random noise.
std::vector<JSAMPLE> TestPicture(int width, int height, int components)
{
    std::vector<JSAMPLE> samples(static_cast<size_t>(width) * height * components);
    // The fixed seed makes the picture the same on every run, so results can be compared between
    // decoders.
    std::uint32_t seed = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            seed = seed * 1103515245u + 12345u;
            // Between -20 and 20, one value shared by all components of the pel.
            int noise = static_cast<int>((seed >> 16) % 41) - 20;
            // Compares x/width with y/height by cross-multiplying, which avoids fractions: +60
            // above the diagonal from the top left to the bottom right, -60 on and below it.
            int edge = (x * height > y * width) ? 60 : -60;
            // The divisor is kept at 1 or more, so a picture one pel wide or high does not divide
            // by zero.
            int base[3] = {x * 255 / (width > 1 ? width - 1 : 1), y * 255 / (height > 1 ? height - 1 : 1),
                           ((x + y) * 7) % 256};
            for (int c = 0; c < components; ++c) {
                // The edge weakens from 60 to 30 to 20 over the components. Sums can leave the
                // sample range and are clamped: the top right pel's red is at least 255 + 60 - 20
                // = 295 and becomes 255.
                int v = base[c] + edge / (c + 1) + noise;
                samples[(static_cast<size_t>(y) * width + x) * components + c] =
                    static_cast<JSAMPLE>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    }
    return samples;
}

// libjpeg requires that error_exit does not return, and its default ends the process. Throwing
// gives the test an exception with the library's own message instead.
void FailLibjpeg(j_common_ptr info)
{
    char text[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, text);
    throw std::runtime_error(text);
}

Bytes Compress(int width, int height, int components, std::vector<JSAMPLE> samples,
               void (*configure)(jpeg_compress_struct*, void*), void* context, int quality)
{
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // The error manager must be in place before jpeg_create_compress, which may already report
    // through it.
    info.err = jpeg_std_error(&errors);
    errors.error_exit = FailLibjpeg;
    jpeg_create_compress(&info);
    // A null buffer of size 0 tells jpeg_mem_dest to allocate and grow one itself. It stays the
    // caller's to free, hence the std::free after the copy below.
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&info, &out, &outSize);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = components;
    info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // Runs after the defaults and the quality, which would otherwise overwrite its choices, and
    // before the start, after which parameters must not change.
    if (configure != nullptr) {
        configure(&info, context);
    }
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // The compressor advances next_scanline with each row written, so it picks the row here
        // and ends the loop.
        JSAMPROW row = &samples[static_cast<size_t>(info.next_scanline) * width * components];
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // Both the pointer and the size are final only after jpeg_finish_compress.
    Bytes result(out, out + outSize);
    jpeg_destroy_compress(&info);
    std::free(out);
    return result;
}

void ConfigureKind(jpeg_compress_struct* info, void* context)
{
    auto kind = *static_cast<JpegKind*>(context);
    switch (kind) {
    // The defaults serve: baseline coding, and for colour YCbCr with chroma at half the width and
    // height.
    case JpegKind::Colour:
    case JpegKind::Grey:
        break;
    // With all factors at 1 chroma keeps the full resolution.
    case JpegKind::Colour444:
        for (int c = 0; c < info->num_components; ++c) {
            info->comp_info[c].h_samp_factor = 1;
            info->comp_info[c].v_samp_factor = 1;
        }
        break;
    case JpegKind::Progressive:
    case JpegKind::GreyProgressive:
        jpeg_simple_progression(info);
        break;
    case JpegKind::Progressive444:
        for (int c = 0; c < info->num_components; ++c) {
            info->comp_info[c].h_samp_factor = 1;
            info->comp_info[c].v_samp_factor = 1;
        }
        jpeg_simple_progression(info);
        break;
    // One scan per component, each with all coefficients from 0 to 63, so the file is sequential
    // but its components come one after another. It needs three components.
    case JpegKind::NonInterleaved: {
        // Lives until jpeg_finish_compress, as the compressor needs it.
        static jpeg_scan_info scans[3];
        for (int c = 0; c < 3; ++c) {
            scans[c] = jpeg_scan_info{};
            scans[c].comps_in_scan = 1;
            scans[c].component_index[0] = c;
            scans[c].Ss = 0;
            scans[c].Se = 63;
        }
        info->scan_info = scans;
        info->num_scans = 3;
        break;
    }
    case JpegKind::Arithmetic:
        info->arith_code = TRUE;
        break;
    case JpegKind::ArithmeticProgressive:
        info->arith_code = TRUE;
        jpeg_simple_progression(info);
        break;
    case JpegKind::Restart:
        // Counted in MCUs. At 200 pels wide and 16 to an MCU a row has 13, which 3 does not
        // divide, so restart intervals run across row ends.
        info->restart_interval = 3;
        break;
    }
}

struct ScanScript {
    std::vector<jpeg_scan_info> scans;
};

// Only a pointer to the scans is handed over, so the script must stay alive and unchanged until
// compression has finished.
void ConfigureScans(jpeg_compress_struct* info, void* context)
{
    auto* script = static_cast<ScanScript*>(context);
    info->scan_info = script->scans.data();
    info->num_scans = static_cast<int>(script->scans.size());
}

// A file that cannot be opened gives no bytes, which the callers turn down by size or by the
// command's status.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The top byte is widened before its shift so that a value of 128 or more does not run into the
// sign bit of int. The caller makes sure that four bytes are there.
std::uint32_t Little32(const Bytes& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

// A width of 61 leaves partly filled blocks at the right edge and three bytes of row padding in a
// bitmap; 3x5 is smaller than a single block.
const std::vector<JpegFixture>& PixelFixtures()
{
    static const std::vector<JpegFixture> fixtures = {
        {"Colour", JpegKind::Colour, 200, 130},
        {"Colour444OddWidth", JpegKind::Colour444, 61, 37},
        {"ColourOddWidth", JpegKind::Colour, 61, 37},
        {"Grey", JpegKind::Grey, 61, 37},
        {"Progressive", JpegKind::Progressive, 200, 130},
        {"Progressive444OddWidth", JpegKind::Progressive444, 61, 37},
        {"GreyProgressive", JpegKind::GreyProgressive, 61, 37},
        {"NonInterleaved", JpegKind::NonInterleaved, 61, 37},
        {"Arithmetic", JpegKind::Arithmetic, 61, 37},
        {"ArithmeticProgressive", JpegKind::ArithmeticProgressive, 61, 37},
        {"Restart", JpegKind::Restart, 200, 130},
        {"NarrowOdd", JpegKind::Colour, 3, 5},
    };
    return fixtures;
}

Bytes MakeJpeg(JpegKind kind, int width, int height, int quality)
{
    int components = kind == JpegKind::Grey || kind == JpegKind::GreyProgressive ? 1 : 3;
    // The address of the parameter is enough as context, because Compress uses it before it
    // returns.
    return Compress(width, height, components, TestPicture(width, height, components), ConfigureKind,
                    &kind, quality);
}

Bytes MakeManyScanJpeg(int width, int height, int scanCount)
{
    ScanScript script;
    // Zero initialisation makes this the DC scan (Ss and Se both 0), shared by the three
    // components. A progressive file has to start with DC before any AC scan of a component.
    jpeg_scan_info dc{};
    dc.comps_in_scan = 3;
    for (int c = 0; c < 3; ++c) {
        dc.component_index[c] = c;
    }
    script.scans.push_back(dc);
    // Each further scan holds one AC coefficient of one component: scans 1 to 3 take coefficient 1
    // of components 0, 1 and 2, scan 4 goes on with coefficient 2 of component 0. Coefficients end
    // at 63, so scanCount may be at most 1 + 3 * 63 = 190; 1 or less gives the DC scan alone.
    for (int k = 1; static_cast<int>(script.scans.size()) < scanCount; ++k) {
        int component = (k - 1) % 3;
        int coefficient = (k - 1) / 3 + 1;
        jpeg_scan_info ac{};
        ac.comps_in_scan = 1;
        ac.component_index[0] = component;
        ac.Ss = coefficient;
        ac.Se = coefficient;
        script.scans.push_back(ac);
    }
    return Compress(width, height, 3, TestPicture(width, height, 3), ConfigureScans, &script, 85);
}

// samples holds interleaved rows from the top without padding, width * height * components in all.
// With no configure function the compressor's defaults stand.
Bytes CompressSamples(const std::vector<std::uint8_t>& samples, int width, int height, int components,
                      int quality)
{
    return Compress(width, height, components, samples, nullptr, nullptr, quality);
}

std::string MakeTempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/orvik-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
    // Removing the folder is up to the caller.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return name.data();
}

ReferenceBitmap RunDjpeg(const Bytes& jpeg, bool grey)
{
    std::string dir = MakeTempDir();
    std::string in = dir + "/in.jpg";
    std::string out = dir + "/out.bmp";
    {
        // The block closes the stream, and so flushes it, before djpeg opens the file.
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
    // The options ask for the same quantising that RunLibjpegQuantiser sets in the library: 256
    // colours, one pass, Floyd-Steinberg dithering.
    std::string command = std::string("djpeg -colors 256 -onepass -dither fs ") +
                          (grey ? "-grayscale" : "-rgb") + " -bmp -outfile '" + out + "' '" + in +
                          "' 2>/dev/null";
    int status = std::system(command.c_str());
    // The output is read and the folder emptied before anything is checked, so that the exceptions
    // below leave no files behind.
    Bytes bmp = ReadFile(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir.c_str());
    // 54 bytes are the 14-byte file header and a 40-byte info header, which hold every field read
    // below.
    if (status != 0 || bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M') {
        throw std::runtime_error("djpeg gave no BMP");
    }
    ReferenceBitmap ref;
    std::uint32_t pixelOffset = Little32(bmp, 10);
    std::uint32_t headerSize = Little32(bmp, 14);
    ref.width = static_cast<int>(Little32(bmp, 18));
    ref.height = static_cast<int>(Little32(bmp, 22));
    int bitCount = bmp[28] | (bmp[29] << 8);
    std::uint32_t colours = Little32(bmp, 46);
    if (bitCount != 8 || colours > 256) {
        throw std::runtime_error("djpeg's BMP is not 8-bit with a palette");
    }
    // BMP rows are padded to a multiple of 4 bytes: 61 becomes 64, 200 stays.
    ref.rowStride = (ref.width + 3) & ~3;
    // Always 256 entries of 4 bytes; those beyond the file's colours stay zero, so palettes of
    // different lengths compare in one format.
    ref.palette.assign(1024, 0);
    size_t paletteAt = 14 + headerSize;
    std::memcpy(ref.palette.data(), &bmp[paletteAt], colours * 4);
    size_t pixelBytes = static_cast<size_t>(ref.rowStride) * ref.height;
    if (pixelOffset + pixelBytes > bmp.size()) {
        throw std::runtime_error("djpeg's BMP is short");
    }
    // Taken with padding and in the file's row order, from the bottom up.
    ref.pixels.assign(bmp.begin() + pixelOffset, bmp.begin() + pixelOffset + pixelBytes);
    return ref;
}

ReferenceBitmap RunLibjpegQuantiser(const Bytes& jpeg, bool grey)
{
    jpeg_decompress_struct decoder;
    jpeg_error_mgr errors;
    decoder.err = jpeg_std_error(&errors);
    errors.error_exit = FailLibjpeg;
    // Swallows warnings, which libjpeg would print to standard error.
    errors.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&decoder);
    // The decoder reads straight from the caller's bytes, so they must stay until it is finished.
    jpeg_mem_src(&decoder, jpeg.data(), jpeg.size());
    jpeg_read_header(&decoder, TRUE);
    // jpeg_read_header fills in defaults and jpeg_start_decompress fixes the choices, so all these
    // settings belong between the two.
    decoder.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    decoder.quantize_colors = TRUE;
    decoder.desired_number_of_colors = 256;
    decoder.two_pass_quantize = FALSE;
    decoder.dither_mode = JDITHER_FS;
    decoder.output_gamma = 1.0;
    // Smoothing would estimate detail that a progressive file has not yet delivered; without it
    // the output rests on the coefficients present.
    decoder.do_block_smoothing = FALSE;
    jpeg_start_decompress(&decoder);
    ReferenceBitmap ref;
    ref.width = static_cast<int>(decoder.output_width);
    ref.height = static_cast<int>(decoder.output_height);
    ref.rowStride = (ref.width + 3) & ~3;
    ref.palette.assign(1024, 0);
    for (int i = 0; i < decoder.actual_number_of_colors; ++i) {
        for (int c = 0; c < 3; ++c) {
            // The library keeps one table per component in the order red, green, blue, while a BMP
            // entry is blue, green, red: byte 0 comes from table 2. Grey has a single table, which
            // fills all three.
            ref.palette[static_cast<size_t>(i) * 4 + static_cast<size_t>(c)] = decoder.colormap[grey ? 0 : 2 - c][i];
        }
    }
    size_t stride = static_cast<size_t>(ref.rowStride);
    ref.pixels.assign(stride * static_cast<size_t>(ref.height), 0);
    while (decoder.output_scanline < decoder.output_height) {
        // The library delivers rows from the top and the bitmap stores them from the bottom: at
        // height 37 and stride 64, scanline 0 lands at 36 * 64 = 2304 and the last one at 0.
        JSAMPROW row = &ref.pixels[(static_cast<size_t>(ref.height) - 1 - decoder.output_scanline) * stride];
        jpeg_read_scanlines(&decoder, &row, 1);
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return ref;
}

namespace {

// Runs djpeg with options over jpeg; its output file's bytes.
Bytes DjpegOutput(const Bytes& jpeg, const std::string& options, const std::string& suffix)
{
    std::string dir = MakeTempDir();
    std::string in = dir + "/in.jpg";
    std::string out = dir + "/out" + suffix;
    {
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
    // The options go in unquoted so that the shell splits them into separate arguments.
    std::string command = "djpeg " + options + " -outfile '" + out + "' '" + in + "' 2>/dev/null";
    int status = std::system(command.c_str());
    Bytes output = ReadFile(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir.c_str());
    // Tested only after the cleanup, so a failed run leaves no folder.
    if (status != 0) {
        throw std::runtime_error("djpeg failed: " + options);
    }
    return output;
}

// A number of a PNM header from at on, after blanks and comments.
int PnmNumber(const Bytes& pnm, std::size_t& at)
{
    // A comment is skipped up to its newline, which the next round then takes as a blank.
    while (at < pnm.size() && (std::isspace(pnm[at]) || pnm[at] == '#')) {
        if (pnm[at] == '#') {
            while (at < pnm.size() && pnm[at] != '\n') {
                ++at;
            }
        } else {
            ++at;
        }
    }
    int value = 0;
    bool any = false;
    // Stops on the first character after the number and leaves at there, so calls in a row read
    // one number after another.
    while (at < pnm.size() && std::isdigit(pnm[at])) {
        value = value * 10 + (pnm[at++] - '0');
        any = true;
    }
    if (!any) {
        throw std::runtime_error("a PNM header without its number");
    }
    return value;
}

}  // namespace

ReferenceColours RunDjpegColours(const Bytes& jpeg)
{
    Bytes ppm = DjpegOutput(jpeg, "-rgb -ppm", ".ppm");
    if (ppm.size() < 2 || ppm[0] != 'P' || ppm[1] != '6') {
        throw std::runtime_error("djpeg gave no PPM");
    }
    // For "P6", "61 37" and "255" on lines of their own, at moves from 2 to 5, 8 and 12; the blank
    // there is stepped over and the samples start at 13.
    std::size_t at = 2;
    ReferenceColours ref;
    ref.width = PnmNumber(ppm, at);
    ref.height = PnmNumber(ppm, at);
    if (PnmNumber(ppm, at) != 255) {
        throw std::runtime_error("djpeg's PPM is not of 8-bit samples");
    }
    ++at;  // the one blank after the header
    std::size_t bytes = std::size_t{3} * static_cast<std::size_t>(ref.width) * static_cast<std::size_t>(ref.height);
    if (at + bytes > ppm.size()) {
        throw std::runtime_error("djpeg's PPM is short");
    }
    ref.rgb.assign(ppm.begin() + static_cast<long>(at), ppm.begin() + static_cast<long>(at + bytes));
    return ref;
}

// Gives rows from the top without padding, the layout of RunDjpegColours, so the two results can
// be compared byte for byte. A grey file comes out as RGB too.
ReferenceColours RunLibjpegColours(const Bytes& jpeg)
{
    jpeg_decompress_struct decoder;
    jpeg_error_mgr errors;
    decoder.err = jpeg_std_error(&errors);
    errors.error_exit = FailLibjpeg;
    errors.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, jpeg.data(), jpeg.size());
    jpeg_read_header(&decoder, TRUE);
    decoder.out_color_space = JCS_RGB;
    decoder.quantize_colors = FALSE;
    decoder.output_gamma = 1.0;
    decoder.do_block_smoothing = FALSE;
    jpeg_start_decompress(&decoder);
    ReferenceColours ref;
    ref.width = static_cast<int>(decoder.output_width);
    ref.height = static_cast<int>(decoder.output_height);
    std::size_t rowBytes = std::size_t{3} * decoder.output_width;
    ref.rgb.assign(rowBytes * decoder.output_height, 0);
    while (decoder.output_scanline < decoder.output_height) {
        JSAMPROW row = &ref.rgb[decoder.output_scanline * rowBytes];
        jpeg_read_scanlines(&decoder, &row, 1);
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return ref;
}

namespace {

// The pel (x, y) of a decoded picture of width x height that pel (u, v) of
// the upright picture shows, rows from the top.
void SourceOfUprightPel(int orientation, int width, int height, int u, int v, int& x, int& y)
{
    // The cases are the EXIF orientation values; 1 and anything outside 2 to 8 leave the picture
    // as it is. For 6 with a decoded size of 200x130 the upright picture is 130x200: its top left
    // pel shows (0, 129), the bottom left of the decoded one, and its top right pel shows (0, 0).
    switch (orientation) {
    case 2: x = width - 1 - u; y = v; break;
    case 3: x = width - 1 - u; y = height - 1 - v; break;
    case 4: x = u; y = height - 1 - v; break;
    case 5: x = v; y = u; break;
    case 6: x = v; y = height - 1 - u; break;
    case 7: x = width - 1 - v; y = height - 1 - u; break;
    case 8: x = width - 1 - v; y = u; break;
    default: x = u; y = v; break;
    }
}

// Orientations 5 to 8 exchange rows and columns, so the upright width is the decoded height.
bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace

ReferenceColours TurnedColours(const ReferenceColours& reference, int orientation)
{
    ReferenceColours turned;
    turned.width = SwapsSides(orientation) ? reference.height : reference.width;
    turned.height = SwapsSides(orientation) ? reference.width : reference.height;
    turned.rgb.assign(reference.rgb.size(), 0);
    // Walks the upright picture and fetches each pel's source, so every target pel is written
    // once, with no gaps.
    for (int v = 0; v < turned.height; ++v) {
        for (int u = 0; u < turned.width; ++u) {
            int x = 0, y = 0;
            SourceOfUprightPel(orientation, reference.width, reference.height, u, v, x, y);
            std::size_t from = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(reference.width) + static_cast<std::size_t>(x));
            std::size_t to = 3 * (static_cast<std::size_t>(v) * static_cast<std::size_t>(turned.width) + static_cast<std::size_t>(u));
            std::memcpy(&turned.rgb[to], &reference.rgb[from], 3);
        }
    }
    return turned;
}

ReferenceBitmap TurnedBitmap(const ReferenceBitmap& reference, int orientation)
{
    ReferenceBitmap turned;
    turned.width = SwapsSides(orientation) ? reference.height : reference.width;
    turned.height = SwapsSides(orientation) ? reference.width : reference.height;
    // Worked out anew, since swapped sides change the padding: 61x37 has a stride of 64, and
    // turned on its side, 37 wide, one of 40.
    turned.rowStride = (turned.width + 3) & ~3;
    turned.palette = reference.palette;
    turned.pixels.assign(static_cast<std::size_t>(turned.rowStride) * static_cast<std::size_t>(turned.height), 0);
    for (int v = 0; v < turned.height; ++v) {
        for (int u = 0; u < turned.width; ++u) {
            int x = 0, y = 0;
            SourceOfUprightPel(orientation, reference.width, reference.height, u, v, x, y);
            // Both bottom-up.
            std::size_t from = static_cast<std::size_t>(reference.height - 1 - y) * static_cast<std::size_t>(reference.rowStride) + static_cast<std::size_t>(x);
            std::size_t to = static_cast<std::size_t>(turned.height - 1 - v) * static_cast<std::size_t>(turned.rowStride) + static_cast<std::size_t>(u);
            // Only the index moves, so the palette stays valid as copied.
            turned.pixels[to] = reference.pixels[from];
        }
    }
    return turned;
}

Bytes WithExifOrientation(const Bytes& jpeg, int value, bool bigEndian)
{
    auto put16 = [bigEndian](Bytes& out, unsigned v) {
        std::uint8_t high = static_cast<std::uint8_t>(v >> 8), low = static_cast<std::uint8_t>(v);
        out.push_back(bigEndian ? high : low);
        out.push_back(bigEndian ? low : high);
    };
    // Writes the halves in the file's byte order and leaves the order within each to put16: 8
    // becomes 08 00 00 00 in little-endian and 00 00 00 08 in big-endian.
    auto put32 = [&](Bytes& out, std::uint32_t v) {
        put16(out, bigEndian ? v >> 16 : v & 0xFFFF);
        put16(out, bigEndian ? v & 0xFFFF : v >> 16);
    };
    Bytes tiff;
    tiff.push_back(bigEndian ? 'M' : 'I');
    tiff.push_back(bigEndian ? 'M' : 'I');
    put16(tiff, 42);
    // The offset of the first IFD, counted from the start of the TIFF data: right after this
    // 8-byte header.
    put32(tiff, 8);
    // The first IFD: an entry before the orientation, the orientation, the
    // offset of no next IFD.
    put16(tiff, 2);
    put16(tiff, 0x010F);  // Make, ASCII, 4 bytes held in the entry
    put16(tiff, 2);
    put32(tiff, 4);
    for (char c : {'O', 'r', 'v', '\0'}) {
        tiff.push_back(static_cast<std::uint8_t>(c));
    }
    put16(tiff, 0x0112);
    // Type 3 is a 16-bit number, and one of them follows.
    put16(tiff, 3);
    put32(tiff, 1);
    // A short value sits at the start of the entry's 4-byte field, so the padding comes after it
    // in either byte order. The value is not checked, which allows orientations outside 1 to 8.
    put16(tiff, static_cast<unsigned>(value));
    put16(tiff, 0);
    put32(tiff, 0);
    Bytes segment = {'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    // The length field counts itself but not the marker: 6 bytes of Exif header, 38 of TIFF data
    // and 2 make 46.
    std::size_t length = segment.size() + 2;
    // The segment goes right behind the two bytes of the start marker, so jpeg must have at least
    // those.
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.push_back(0xFF);
    out.push_back(0xE1);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

std::size_t FrameSizeOffset(const Bytes& jpeg)
{
    // Looks for a baseline (C0) or progressive (C2) frame header. Marker, length and precision
    // take 2 + 2 + 1 bytes, hence the 5. The bound keeps the four size bytes inside the data, and
    // 0 means that none was found.
    for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            return i + 5;
        }
    }
    return 0;
}

Bytes WithFrameSize(Bytes jpeg, unsigned width, unsigned height)
{
    // Needs a file in which FrameSizeOffset finds a header. Height comes before width, high byte
    // first: a width of 300 is stored as 01 2C. Only the declared size changes; the coded data
    // stays as it was.
    std::size_t at = FrameSizeOffset(jpeg);
    jpeg[at] = static_cast<std::uint8_t>(height >> 8);
    jpeg[at + 1] = static_cast<std::uint8_t>(height);
    jpeg[at + 2] = static_cast<std::uint8_t>(width >> 8);
    jpeg[at + 3] = static_cast<std::uint8_t>(width);
    return jpeg;
}
