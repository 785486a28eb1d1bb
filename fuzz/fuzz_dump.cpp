// TavCiPrintBuffer with any setting and any length up to the data given,
// checked against a plain model of the dump written one printf at a time.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tavci64.h"

namespace {

std::string format(const char *fmt, long long v) {
    char text[64];
    snprintf(text, sizeof text, fmt, v);
    return text;
}

std::string model(uint32_t flag, const unsigned char *data, uint64_t length) {
    std::string out;
    const unsigned level = flag & 0xff;
    if (level == 0)
        return out;
    out += "Length: " + format("%d", static_cast<int32_t>(length)) + " (" +
           format("%4.4x", static_cast<uint32_t>(length)) + ")\n";
    if (level == 1)
        return out;
    const unsigned limit = (flag >> 8) & 0xff;
    const unsigned width = ((flag >> 16) & 0xff) ? (flag >> 16) & 0xff : 16;
    long long count = static_cast<int32_t>(length);
    if (limit != 0 && length >= limit)
        count = limit;
    if (data == nullptr)
        count = 0;
    for (long long o = 0; o < count; o += width) {
        for (int pass = 0; pass < 2; ++pass) {
            out += format("%4.4x", o) + ":\t";
            for (unsigned j = 0; j < width; ++j) {
                if (j == width / 2)
                    out += "  ";
                if (o + j < count) {
                    const unsigned char b = data[o + j];
                    if (pass == 0)
                        out += format("%2.2x ", b);
                    else
                        out += format("%2c ", (b >= 0x20 && b <= 0x7f) ? b : '.');
                }
            }
            out += "\n";
        }
    }
    return out + "\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size < 6)
        return 0;
    uint32_t flag;
    memcpy(&flag, input, 4);
    const unsigned choice = input[4] | input[5] << 8;
    input += 6;
    size -= 6;
    // Any length the data covers; and now and then one past 4 GiB that the
    // limit or the low 32 bits bring back within it, or no data at all.
    uint64_t length = size == 0 ? 0 : choice % (size + 1);
    const unsigned char *data = input;
    if ((choice & 0x8000) && (flag & 0xff00) && ((flag >> 8) & 0xff) <= size)
        length += uint64_t{1} << 32;
    if ((choice & 0x4000) != 0)
        data = nullptr;
    // Keep the copy exactly as large as the data, so reading past it is caught.
    unsigned char *copy = static_cast<unsigned char *>(malloc(size ? size : 1));
    memcpy(copy, input, size);
    if (data != nullptr)
        data = copy;

    char *text = nullptr;
    size_t text_size = 0;
    FILE *saved = stdout;
    stdout = open_memstream(&text, &text_size);
    TavCiTestFlag = flag;
    TavCiPrintBuffer(data, length);
    fclose(stdout);
    stdout = saved;
    const std::string expected = model(flag, data, length);
    if (std::string(text, text_size) != expected) {
        fprintf(stderr, "dump differs from the model for flag %08x, length %llu\n", flag,
                static_cast<unsigned long long>(length));
        abort();
    }
    free(text);
    free(copy);
    return 0;
}
