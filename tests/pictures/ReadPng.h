// A PNG that the browser rendered, read whole as RGBA for the picture checks.
#pragma once

#include <png.h>

#include <cstdio>
#include <vector>

struct RenderedImage {
    unsigned width = 0, height = 0;
    std::vector<unsigned char> rgba;
};

// False, with the reason on stderr, when the file is no PNG that can be decoded.
inline bool ReadPng(const char* path, RenderedImage& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path)) {
        std::fprintf(stderr, "%s: not a PNG: %s\n", path, image.message);
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        std::fprintf(stderr, "%s: cannot decode: %s\n", path, image.message);
        return false;
    }
    return true;
}
