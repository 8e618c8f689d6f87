// stub_decode_test.cpp -- the stubs' "-lh1-" decoding, on the emulated DOS, against hako's own
// decoder, over inputs that take the model through its rebuild. HAKO_STUB_CORPUS=long runs the
// long corpus (scripts/stub_differential.sh); the test command runs the short one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "codec/byte_io.h"
#include "codec/lh1.h"
#include "commands/make_sfx.h"
#include "sfx/dos_machine.h"
#include "sfx/sfx_files.h"
#include "sfx/stub_images.h"
#include "sfx/stub_inputs.h"
#include "support/fixture_archive.h"
#include "support/run_hako.h"

namespace hako::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

bool long_corpus() {
    const char* which = std::getenv("HAKO_STUB_CORPUS");
    return which != nullptr && std::string(which) == "long";
}

const std::vector<StubInput>& corpus() {
    static const std::vector<StubInput> inputs = stub_corpus(long_corpus());
    return inputs;
}

// Where the first byte differs, or the length of the shorter when one is a prefix of the other.
std::size_t first_difference(const Bytes& a, const Bytes& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return n;
}

Bytes hako_decoding(const Bytes& packed, std::uint32_t size) {
    Bytes out;
    codec::MemorySource in(packed);
    codec::VectorSink sink(out);
    EXPECT_EQ(codec::lh1_decode(in, sink, size, static_cast<std::uint32_t>(packed.size())),
              codec::DecodeResult::complete);
    return out;
}

class StubDecoding : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StubDecoding, MatchesHakosDecoder) {
    const StubInput& input = corpus()[GetParam()];
    SCOPED_TRACE(input.what);
    const auto size = static_cast<std::uint32_t>(input.content.size());

    FixtureMember m;
    m.method = "-lh1-";
    m.name = "DATOS.BIN";
    m.packed = input.packed.empty() ? lh1_packed(input.content) : input.packed;
    m.original_size = size;
    m.date = 0x2C21;
    m.time = 0x6000;
    m.crc = fixture_crc16(input.content);
    const Bytes reference = hako_decoding(m.packed, size);
    ASSERT_EQ(first_difference(reference, input.content), input.content.size())
        << "hako's own decoder does not restore the input";
    ASSERT_GE(lh1_symbol_count(m.packed, size), FIRST_REBUILD_SYMBOL)
        << "the input never reaches the model's rebuild; make it longer";
    const Bytes archive = fixture_archive({m});

    std::vector<SfxForm> forms = {SfxForm::EXE_B};
    const std::size_t stub_a_total = sfx::STUB_A_SIZE + archive.size();
    if (stub_a_total <= commands::COM_LIMIT)
        forms.push_back(SfxForm::COM);
    else if (stub_a_total <= commands::STUB_A_TOTAL_LIMIT)
        forms.push_back(SfxForm::EXE_A);

    TempDir work, drive;
    for (SfxForm form : forms) {
        const char* form_name = form == SfxForm::COM     ? "stub A, COM"
                                : form == SfxForm::EXE_A ? "stub A, EXE"
                                                         : "stub B";
        const SfxFile file = hako_sfx(work.path(), form, archive);
        ASSERT_FALSE(file.bytes.empty());
        write_bytes(drive / file.name, file.bytes);
        DosSetup setup;
        setup.folder = drive.path();
        // The prefix ends on a 4 KB boundary: the stack then lies on another page than the
        // code, and the emulator's code cache is not searched at every push.
        setup.psp_segment = 0x07F0;
        setup.program = file.name;
        const DosResult r = run_dos(setup);
        ASSERT_EQ(r.fault, "") << form_name;
        // A stub deletes a member whose CRC is wrong; the machine kept what it held.
        const Bytes got = fs::exists(drive / "DATOS.BIN") ? read_bytes(drive / "DATOS.BIN")
                          : r.deleted.count("DATOS.BIN")  ? r.deleted.at("DATOS.BIN")
                                                          : Bytes{};
        const std::size_t at = first_difference(got, reference);
        EXPECT_TRUE(at == reference.size() && got.size() == reference.size())
            << form_name << ": the stub's output differs from hako's decoding at offset " << at
            << " (the stub wrote " << got.size() << " of " << reference.size() << " bytes, status "
            << r.status << ")";
        EXPECT_EQ(r.status, 0) << form_name << "\n"
                               << r.output.substr(r.output.size() -
                                                  std::min<std::size_t>(r.output.size(), 200));
        fs::remove(drive / "DATOS.BIN");
        fs::remove(drive / file.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, StubDecoding, ::testing::Range<std::size_t>(0, corpus().size()));

}  // namespace
}  // namespace hako::test
