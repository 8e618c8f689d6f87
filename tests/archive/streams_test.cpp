// streams_test.cpp -- the CRC-16, the progress marks and the stored copy.
#include "archive/streams.h"
#include "archive/crc16.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/settings.h"
#include "support/fixture_archive.h"
#include "support/run_hako.h"

namespace hako::archive {
namespace {

using driver::settings;
namespace fs = std::filesystem;

// Sends the error stream into a file for the life of the object.
class CapturedErrors {
  public:
    explicit CapturedErrors(const fs::path& path) {
        fd_ = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~CapturedErrors() {
        dup2(saved_, 2);
        close(saved_);
        close(fd_);
    }
    std::size_t size() const {
        struct stat st {};
        fstat(fd_, &st);
        return static_cast<std::size_t>(st.st_size);
    }

  private:
    int fd_, saved_;
};

TEST(Crc16, KnownValuesAndTable) {
    crc16_build_table();
    const std::string digits = "123456789";
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(digits.data()), 9);
    EXPECT_EQ(crc16_of(0, bytes), 0xBB3D);
    EXPECT_EQ(crc16_of(0, {}), 0);
    for (int b = 0; b < 256; ++b) {
        std::uint8_t one = static_cast<std::uint8_t>(b);
        EXPECT_EQ(crc16_of(0, std::span(&one, 1)), test::fixture_crc16(std::span(&one, 1)));
    }
}

// Both ways agree with the bitwise CRC over every length up to past three folds, at every
// alignment, from running values, split anywhere, and over a long run.
TEST(Crc16, TablesAndFoldingMatchTheBitwiseCrc) {
    crc16_build_table();
    std::vector<std::uint8_t> noise(70000);
    std::uint32_t x = 1;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    const bool folding = crc16_by_folding(0, noise).has_value();
    if (!folding) std::printf("no carry-less multiply here: folding not tested\n");

    auto check = [&](std::span<const std::uint8_t> run) {
        const std::uint16_t want = test::fixture_crc16(run);
        EXPECT_EQ(crc16_of(0, run), want) << run.size();
        EXPECT_EQ(crc16_by_tables(0, run), want) << run.size();
        const std::size_t cut = run.size() / 3;
        EXPECT_EQ(crc16_of(crc16_of(0, run.first(cut)), run.subspan(cut)), want) << run.size();
        if (folding) {
            EXPECT_EQ(*crc16_by_folding(0, run), want) << run.size();
            const std::uint16_t head = *crc16_by_folding(0, run.first(cut));
            EXPECT_EQ(*crc16_by_folding(head, run.subspan(cut)), want) << run.size();
        }
    };
    for (std::size_t length = 0; length <= 600; ++length)
        for (std::size_t offset = 0; offset < 16; offset += length % 5 == 0 ? 1 : 7)
            check(std::span(noise).subspan(offset, length));
    check(std::span(noise).subspan(3));
    // All-ones bytes set every bit the CRC enters into the first block.
    std::vector<std::uint8_t> ones(300, 0xFF);
    check(ones);
}

// The blocks at which the progress line got a mark, for a member of `size` bytes.
std::vector<std::uint32_t> marked_blocks(std::uint32_t size, std::string* frame = nullptr) {
    test::TempDir dir;
    std::vector<std::uint32_t> marks;
    std::uint8_t byte = 0;
    {
        CapturedErrors capture(dir / "err");
        progress_start(size, "Probando");
        std::size_t before = capture.size();
        const std::uint32_t blocks =
            static_cast<std::uint32_t>((std::uint64_t{size} + 4095) / 4096);
        for (std::uint32_t block = 0; block < blocks; ++block) {
            crc16_update(std::span(&byte, 1));
            std::size_t now = capture.size();
            if (now != before) marks.push_back(block);
            before = now;
        }
    }
    if (frame) *frame = test::read_file(dir / "err");
    return marks;
}

TEST(Progress, FramesAndMarks) {
    settings = driver::Settings{};
    std::string frame;
    EXPECT_TRUE(marked_blocks(0, &frame).empty());
    EXPECT_EQ(frame, "\nProbando :  \rProbando :  ");
    EXPECT_EQ(marked_blocks(4096, &frame), std::vector<std::uint32_t>{0});
    EXPECT_EQ(frame, "\nProbando :  .\rProbando :  *");
    EXPECT_EQ(marked_blocks(4097).size(), 2u);
    EXPECT_EQ(marked_blocks(66 * 4096).size(), 66u);

    auto m67 = marked_blocks(67 * 4096, &frame);
    EXPECT_EQ(m67.size(), 66u);
    EXPECT_EQ(m67.back(), 65u);  // every block but the last
    EXPECT_EQ(frame,
              "\nProbando :  " + std::string(66, '.') + "\rProbando :  " + std::string(66, '*'));

    auto m100 = marked_blocks(100 * 4096);
    EXPECT_EQ(m100.size(), 66u);
    EXPECT_EQ(std::vector<std::uint32_t>(m100.begin(), m100.begin() + 6),
              (std::vector<std::uint32_t>{0, 1, 3, 4, 6, 7}));
    auto m132 = marked_blocks(132 * 4096);
    for (std::size_t i = 0; i < m132.size(); ++i) EXPECT_EQ(m132[i], 2 * i);
    auto m1000 = marked_blocks(1000 * 4096);
    EXPECT_EQ(m1000.size(), 66u);
    EXPECT_EQ(std::vector<std::uint32_t>(m1000.begin(), m1000.begin() + 4),
              (std::vector<std::uint32_t>{0, 15, 30, 45}));
    // Past 65,535 blocks the counters still give exactly 66 marks.
    EXPECT_EQ(marked_blocks(4294967295u).size(), 66u);
}

TEST(Progress, QuietWritesNothing) {
    settings = driver::Settings{};
    settings.quiet_progress = 1;
    std::string frame;
    EXPECT_TRUE(marked_blocks(10 * 4096, &frame).empty());
    EXPECT_EQ(frame, "");
}

// Runs handed to the member output in every shape: short and long, starting on a block's edge
// or inside one, after single bytes. The file gets every byte in order, the CRC and the
// progress step once per 4,096-byte block, as byte by byte; test mode writes no whole block.
TEST(MemberOutput, LongRunsAndSingleBytesCountEachBlockOnce) {
    settings = driver::Settings{};
    settings.quiet_progress = 1;
    crc16_build_table();
    test::TempDir dir;
    std::vector<std::uint8_t> data(400'000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
    const std::vector<std::size_t> runs = {1,    8192, 8193, 4095,   70'000, 0,    1,
                                           4096, 9000, 3,    65'536, 12'288, 8191, 100'001};
    for (bool test_mode : {false, true}) {
        settings.test_mode = test_mode;
        test::write_file(dir / "out", "old");
        Stream output(platform::File::open((dir / "out").string(), platform::OpenMode::read_write));
        checked.running_crc = 0;
        progress_start(static_cast<std::uint32_t>(data.size()), "Probando");
        std::size_t at = 0;
        {
            MemberOutput out(output);
            for (std::size_t i = 0; at < data.size(); ++i) {
                const std::size_t n = std::min(runs[i % runs.size()], data.size() - at);
                if (n == 1) {
                    out.put(data[at]);
                } else {
                    out.write(std::span(data).subspan(at, n));
                }
                at += n;
            }
            out.finish();
        }
        output.flush();
        output.close();
        EXPECT_EQ(checked.running_crc, test::fixture_crc16(data));
        EXPECT_EQ(checked.counter, (data.size() + 4095) / 4096);
        const std::string written = test::read_file(dir / "out");
        if (test_mode) {
            // Only the last partial block reaches the caller's flush (the null device in T).
            EXPECT_EQ(written, std::string(data.end() - data.size() % 4096, data.end()));
        } else {
            EXPECT_EQ(written, std::string(data.begin(), data.end()));
        }
    }
}

// A member read in large pieces leaves the stream where the decoder stopped taking bytes; what
// was read past it is the next member's start, found again without a read, and an offset beyond
// the bytes read is reached by a seek.
TEST(ArchiveInput, ReadsInLargePiecesAndLeavesTheRestInPlace) {
    test::TempDir dir;
    std::string data(300'000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    test::write_file(dir / "arc", data);
    for (std::uint32_t packed : {10u, 5000u, 200'000u}) {
        SCOPED_TRACE(packed);
        Stream archive(platform::File::open((dir / "arc").string(), platform::OpenMode::read));
        ASSERT_TRUE(archive.seek(7));
        std::string taken;
        {
            ArchiveInput in(archive);
            // The decoder takes a few bytes too many, as the decoders may.
            while (taken.size() < packed + 3) taken.push_back(static_cast<char>(in.get()));
        }
        EXPECT_EQ(taken, data.substr(7, packed + 3));
        EXPECT_EQ(archive.tell(), 7u + packed + 3);
        const std::uint64_t read_to = archive.file().tell().value();
        EXPECT_LE(read_to, 7u + packed + 3 + WRITE_BUFFER_SIZE);
        // The stream learns the file's position again after that direct use.
        EXPECT_EQ(archive.tell(), 7u + packed + 3);
        ASSERT_TRUE(archive.seek_reading(7 + packed));
        EXPECT_EQ(archive.file().tell().value(), read_to);
        EXPECT_EQ(archive.get_byte(), static_cast<std::uint8_t>(data[7 + packed]));
        ASSERT_TRUE(archive.seek_reading(read_to + 100));
        EXPECT_EQ(archive.get_byte(), static_cast<std::uint8_t>(data[read_to + 100]));
    }
}

// Once a read or a copy has taken bytes past the buffer straight from the file, the buffer holds
// none of them: an offset behind the file's position is reached by a seek, never found among the
// old bytes of the buffer.
TEST(ArchiveStream, ReadsPastTheBufferLeaveNoOldBytesToSeekTo) {
    settings = driver::Settings{};
    settings.quiet_progress = 1;
    settings.test_mode = true;
    test::TempDir dir;
    std::string data(200'000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 251);
    test::write_file(dir / "arc", data);
    const auto byte_at = [&](std::size_t at) { return static_cast<std::uint8_t>(data[at]); };
    for (const bool by_copy : {false, true}) {
        SCOPED_TRACE(by_copy ? "stored copy" : "read");
        Stream archive(platform::File::open((dir / "arc").string(), platform::OpenMode::read));
        EXPECT_EQ(archive.get_byte(), byte_at(0));
        std::vector<std::uint8_t> taken(70'000);
        if (by_copy) {
            Stream sink(
                platform::File::open(platform::NULL_DEVICE, platform::OpenMode::create_write));
            stored_copy(archive, sink, 70'000);
        } else {
            EXPECT_EQ(archive.read(taken), taken.size());
        }
        EXPECT_EQ(archive.tell(), 70'001u);
        for (const std::uint64_t back : {60'001u, 10'000u, 70'001u}) {
            ASSERT_TRUE(archive.seek_reading(back));
            EXPECT_EQ(archive.get_byte(), byte_at(back)) << back;
        }
    }
    settings.test_mode = false;
}

TEST(StoredCopy, CutsTheDestinationAndCountsTheCrc) {
    settings = driver::Settings{};
    settings.quiet_progress = 1;
    crc16_build_table();
    test::TempDir dir;
    std::string data(100000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 300);
    test::write_file(dir / "src", data);
    test::write_file(dir / "dst", std::string(200000, 'z'));
    for (bool crc_mode : {false, true}) {
        Stream source(platform::File::open((dir / "src").string(), platform::OpenMode::read));
        Stream destination(
            platform::File::open((dir / "dst").string(), platform::OpenMode::read_write));
        ASSERT_TRUE(source.seek(10));
        destination.write(std::span(reinterpret_cast<const std::uint8_t*>("HEAD"), 4));
        checked.copy_crc_mode = crc_mode;
        checked.running_crc = 0x5555;
        stored_copy(source, destination, 99990);
        checked.copy_crc_mode = false;
        const std::uint16_t expected =
            crc_mode ? test::fixture_crc16(std::span(
                           reinterpret_cast<const std::uint8_t*>(data.data()) + 10, 99990))
                     : 0;
        EXPECT_EQ(checked.running_crc, expected);
        EXPECT_EQ(destination.tell(), 99994u);
        destination.close();
        EXPECT_EQ(test::read_file(dir / "dst"), "HEAD" + data.substr(10));
    }

    // Nothing to copy: the destination is not cut.
    test::write_file(dir / "dst", "keep all of this");
    Stream source(platform::File::open((dir / "src").string(), platform::OpenMode::read));
    Stream destination(
        platform::File::open((dir / "dst").string(), platform::OpenMode::read_write));
    stored_copy(source, destination, 0);
    destination.close();
    EXPECT_EQ(test::read_file(dir / "dst"), "keep all of this");
}

TEST(StoredCopy, TestModeWritesNothingButCountsTheCrc) {
    settings = driver::Settings{};
    settings.quiet_progress = 1;
    settings.test_mode = true;
    crc16_build_table();
    test::TempDir dir;
    test::write_file(dir / "src", "123456789");
    test::write_file(dir / "dst", "untouched");
    Stream source(platform::File::open((dir / "src").string(), platform::OpenMode::read));
    Stream destination(
        platform::File::open((dir / "dst").string(), platform::OpenMode::read_write));
    checked.copy_crc_mode = true;
    stored_copy(source, destination, 9);
    checked.copy_crc_mode = false;
    EXPECT_EQ(checked.running_crc, 0xBB3D);
    destination.close();
    EXPECT_EQ(test::read_file(dir / "dst"), "untouched");
    settings.test_mode = false;
}

}  // namespace
}  // namespace hako::archive
