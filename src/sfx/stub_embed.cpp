// stub_embed.cpp -- build tool: checks the assembled stub images field by field and writes them
// out as C++ arrays. Any image whose size or fixed fields are off stops the build.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Image = std::vector<std::uint8_t>;

struct Checker {
    const char* stub;
    const Image& image;
    int errors = 0;

    void fail(std::size_t offset, const std::string& what) {
        std::fprintf(stderr, "stub %s, offset 0x%zX: %s\n", stub, offset, what.c_str());
        ++errors;
    }
    std::uint8_t at(std::size_t offset) const { return offset < image.size() ? image[offset] : 0; }
    void expect(std::size_t offset, std::uint8_t value) {
        if (at(offset) != value) fail(offset, "expected byte " + std::to_string(value));
    }
    // A text slot: `length` printable characters other than `terminator`, then `terminator`
    // unless the slot runs on into the next one.
    void text(std::size_t offset, std::size_t length, std::uint8_t terminator, bool ends = true) {
        for (std::size_t i = 0; i < length; ++i) {
            const std::uint8_t c = at(offset + i);
            if (c < 0x20 || c > 0x7E || c == terminator) fail(offset + i, "not a text character");
        }
        if (ends) expect(offset + length, terminator);
    }
};

Image read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return Image(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int check_a(const Image& image) {
    Checker c{"A", image};
    if (image.size() != 1263) c.fail(0, "image is not 1263 bytes");
    c.expect(0, 0xEB);  // short jump
    c.expect(2, 95);    // paragraph word, low byte
    c.expect(3, 0);     // its high byte, also the answer letter
    c.expect(4, ' ');
    c.expect(5, '$');
    c.text(6, 33, '$', false);  // banner
    c.expect(39, 13), c.expect(40, 10), c.expect(41, 10), c.expect(42, '$');
    const std::uint8_t positions[] = {0x01, 0x04, 0x0C, 0x18, 0x30};
    for (int i = 0; i < 5; ++i) c.expect(0x2B + i, positions[i]);
    c.text(0x30, 10, '$');                                        // file exists
    c.text(0x3B, 6, '$');                                         // question
    c.text(0x42, 6, '$');                                         // memory
    c.text(0x49, 5, '$');                                         // write error
    c.text(0x4F, 6, '$');                                         // bad header
    c.text(0x56, 3, '$', false);                                  // CRC, runs on into the tail
    c.text(0x59, 6, '$', false);                                  // common tail
    c.expect(0x5F, 13), c.expect(0x60, 10), c.expect(0x61, '$');  // line end
    if (c.at(0x30) < 64) c.fail(0x30, "the text behind the position bytes must start above 63");
    return c.errors;
}

int check_b(const Image& image) {
    Checker c{"B", image};
    if (image.size() != 1837) c.fail(0, "image is not 1837 bytes");
    c.expect(0, 0xE9);  // near jump
    c.expect(3, ' ');   // answer slot: letter at 2, blank, zero
    c.expect(4, 0);
    c.text(5, 33, 0, false);  // banner
    c.expect(0x26, 13), c.expect(0x27, 10), c.expect(0x28, 10), c.expect(0x29, 0);
    c.text(0x2A, 10, 0, false);  // cannot open, then the name field
    for (std::size_t i = 0x34; i < 0x40; ++i) c.expect(i, ' ');
    c.expect(0x40, 0);
    const std::uint8_t positions[] = {0x01, 0x04, 0x0C, 0x18, 0x30};
    for (int i = 0; i < 5; ++i) c.expect(0x41 + i, positions[i]);
    c.text(0x46, 10, 0);                                        // file exists
    c.text(0x51, 6, 0);                                         // question
    c.text(0x58, 12, 0);                                        // cannot seek
    c.text(0x65, 5, 0);                                         // write error
    c.text(0x6B, 6, 0);                                         // bad header
    c.text(0x72, 3, 0, false);                                  // CRC, runs on into the tail
    c.text(0x75, 6, 0, false);                                  // common tail
    c.expect(0x7B, 13), c.expect(0x7C, 10), c.expect(0x7D, 0);  // line end
    c.expect(0x7E, 8);  // auto-run buffer: count, then the name
    for (std::size_t i = 0; i < 12; ++i) {
        const std::uint8_t ch = c.at(0x7F + i);
        const bool ok = i == 8 ? ch == '.' : ch > 0x20 && ch < 0x7F && ch != '.';
        if (!ok) c.fail(0x7F + i, "auto-run name is not 8 characters, a dot and 3");
    }
    c.expect(0x8B, 0), c.expect(0x8C, 0), c.expect(0x8D, 0), c.expect(0x8E, 0);
    if (c.at(0x46) < 64) c.fail(0x46, "the text behind the position bytes must start above 63");
    return c.errors;
}

void write_array(std::FILE* out, const char* name, const Image& image) {
    std::fprintf(out, "const std::array<std::uint8_t, %zu> %s = {", image.size(), name);
    for (std::size_t i = 0; i < image.size(); ++i)
        std::fprintf(out, "%s0x%02X,", i % 16 == 0 ? "\n    " : " ", image[i]);
    std::fprintf(out, "\n};\n\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s stub_a.bin stub_b.bin out.cpp\n", argv[0]);
        return 2;
    }
    const Image a = read_file(argv[1]);
    const Image b = read_file(argv[2]);
    if (check_a(a) + check_b(b) != 0) return 1;
    std::FILE* out = std::fopen(argv[3], "w");
    if (!out) return 1;
    std::fprintf(out,
                 "// Generated by stub_embed from stub_a.asm and stub_b.asm; do not edit.\n"
                 "#include \"sfx/stub_images.h\"\n\nnamespace hako::sfx {\nnamespace {\n\n");
    write_array(out, "STUB_A", a);
    write_array(out, "STUB_B", b);
    std::fprintf(out,
                 "}  // namespace\n\n"
                 "std::span<const std::uint8_t, STUB_A_SIZE> stub_a_image() { return STUB_A; }\n"
                 "std::span<const std::uint8_t, STUB_B_SIZE> stub_b_image() { return STUB_B; }\n\n"
                 "}  // namespace hako::sfx\n");
    return std::fclose(out) == 0 ? 0 : 1;
}
