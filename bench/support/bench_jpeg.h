// Benchmark support: generated pictures compressed with libjpeg into
// memory. The caller draws each row; compression is 4:2:0, quality 85
// unless the caller names another, baseline or progressive (libjpeg's
// simple progression, as photographs on the web).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

// drawRow(y, values) fills the width x 3 RGB values of row y (top first);
// they are clamped to 0..255.
template <typename DrawRow>
std::vector<std::uint8_t> CompressPicture(int width, int height, DrawRow drawRow,
                                          bool progressive = false, int quality = 85)
{
    std::vector<int> values(static_cast<std::size_t>(width) * 3);
    std::vector<JSAMPLE> row(values.size());
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest(&info, &out, &outSize);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (progressive)
        jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        drawRow(static_cast<int>(info.next_scanline), values.data());
        for (std::size_t i = 0; i < values.size(); ++i)
            row[i] = static_cast<JSAMPLE>(std::clamp(values[i], 0, 255));
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<std::uint8_t> result(out, out + outSize);
    jpeg_destroy_compress(&info);
    std::free(out);
    return result;
}
