// SPDX-License-Identifier: MIT
// TavCiPrintBuffer with any setting and any length up to the data given,
// checked against the plain reference dump of the tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dump_reference.h"
#include "tavci64.h"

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
    const std::string expected = dump_reference::dump(flag, data, length);
    if (std::string(text, text_size) != expected) {
        fprintf(stderr, "dump differs from the model for flag %08x, length %llu\n", flag,
                static_cast<unsigned long long>(length));
        abort();
    }
    free(text);
    free(copy);
    return 0;
}
