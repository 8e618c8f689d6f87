// sfx_files.cpp -- running `hako s` for the stub tests and reading back what it wrote.
#include "sfx/sfx_files.h"

#include <gtest/gtest.h>

#include "codec/byte_io.h"
#include "codec/lh1.h"
#include "sfx/stub_images.h"
#include "support/run_hako.h"

namespace hako::test {

namespace fs = std::filesystem;

// Gets self-extracting files by running the real command in a folder and reading back its product,
// and packs member contents for the archives that go into it. Failures are reported to gtest
// without ending the test, so a caller has to check for empty bytes before using the result.
SfxFile hako_sfx(const fs::path& folder, SfxForm form, std::span<const std::uint8_t> archive,
                 const std::string& text, const std::string& stem) {
    SfxFile file;
    file.form = form;
    file.name = stem + (form == SfxForm::COM ? ".COM" : ".EXE");
    const std::string other = stem + (form == SfxForm::COM ? ".EXE" : ".COM");
    // No file of either name is left from an earlier run, so S asks nothing.
    fs::remove(folder / file.name);
    fs::remove(folder / other);
    write_bytes(folder / (stem + ".LZH"), {archive.begin(), archive.end()});

    std::vector<std::string> args = {"s", stem + ".LZH"};
    if (form == SfxForm::EXE_B) args.push_back("-x");
    if (!text.empty()) args.push_back("-k" + text);
    const RunResult r = run_hako(args, {.cwd = folder});
    file.out = r.out;
    // The exit status alone is not enough: the other extension on disk would mean that S chose
    // another form than the test asked for.
    if (r.status != 0 || !fs::exists(folder / file.name) || fs::exists(folder / other) ||
        r.out.find("\nCreated : '" + file.name + "'\n") == std::string::npos) {
        ADD_FAILURE() << "hako s made no " << file.name << " (status " << r.status << ")\n"
                      << r.out << r.err;
        return file;
    }
    file.bytes = read_bytes(folder / file.name);
    // The data follow the stub directly in stub A's forms. In stub B the text and its closing zero
    // come between, so a text of 5 characters moves the data by 6.
    file.data_at = form == SfxForm::COM     ? sfx::STUB_A_SIZE
                   : form == SfxForm::EXE_A ? 32 + sfx::STUB_A_SIZE
                                            : sfx::STUB_B_TEXT_OFFSET + text.size() + 1;
    return file;
}

std::vector<std::uint8_t> lh1_packed(const std::vector<std::uint8_t>& content) {
    std::vector<std::uint8_t> packed;
    codec::Lh1EncoderRun run;
    codec::MemorySource in(content);
    codec::VectorSink out(packed);
    EXPECT_TRUE(codec::lh1_encode(run, in, out, static_cast<std::uint32_t>(content.size())));
    // Finish the sink before `packed` is handed back, since it writes into that vector.
    out.finish();
    return packed;
}

}  // namespace hako::test
