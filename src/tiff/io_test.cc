/*
 * Tests ReadFull's end-of-data errors, seek rules, ReadAll from a mid-stream position, a file
 * reader wrapped in a counting reader, and the error text for a missing file.
 */
#include "tiff/io.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace core::io {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(IoTest, ReadFullTellsNothingLeftFromCutShort) {
  auto data = Bytes("abc");
  BytesReader r(data);
  std::uint8_t buf[2];
  auto [n1, e1] = ReadFull(r, buf);
  EXPECT_EQ(n1, 2u);
  EXPECT_FALSE(e1);
  // The second call gets 'c' and then ErrEOF, so it returns one byte with ErrUnexpectedEOF; the
  // third gets nothing, so plain ErrEOF.
  auto [n2, e2] = ReadFull(r, buf);
  EXPECT_EQ(n2, 1u);
  EXPECT_EQ(e2, ErrUnexpectedEOF);
  auto [n3, e3] = ReadFull(r, buf);
  EXPECT_EQ(n3, 0u);
  EXPECT_EQ(e3, ErrEOF);
  EXPECT_EQ(ErrEOF.text(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF.text(), "unexpected EOF");
}

TEST(IoTest, BytesReaderSeeksRelativeAndRefusesNegativePositions) {
  auto data = Bytes("0123456789");
  BytesReader r(data);
  EXPECT_EQ(r.Seek(4, Whence::kStart).value, 4);
  EXPECT_EQ(r.Seek(-2, Whence::kCurrent).value, 2);
  EXPECT_EQ(r.Seek(-1, Whence::kEnd).value, 9);
  // From the end of 10 bytes, -11 would give position -1, so the seek fails.
  auto [pos, err] = r.Seek(-11, Whence::kEnd);
  EXPECT_TRUE(err);
  EXPECT_EQ(pos, 9);                              // unchanged
  EXPECT_FALSE(r.Seek(100, Whence::kStart).err);  // past the end is allowed
  std::uint8_t b;
  EXPECT_EQ(r.Read({&b, 1}).err, ErrEOF);
}

TEST(IoTest, ReadAllReturnsTheRestOnly) {
  auto data = Bytes("header-rest");
  BytesReader r(data);
  // 7 is the length of "header-", so only "rest" remains.
  ASSERT_FALSE(r.Seek(7, Whence::kStart).err);
  auto [rest, err] = ReadAll(r);
  ASSERT_FALSE(err);
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "rest");
}

TEST(IoTest, FileReaderReadsSeeksAndReportsMissingFiles) {
  core::testing::TempDir dir;
  std::string path = dir.WriteFile("f.bin", "0123456789");
  auto [f, err] = FileReader::Open(path);
  ASSERT_FALSE(err) << err.text();
  CountingReader counted(*f);
  std::uint8_t buf[4];
  ASSERT_FALSE(ReadFull(counted, buf).err);
  EXPECT_EQ(std::string(buf, buf + 4), "0123");
  // Four bytes were read, so moving back two lands at 2.
  EXPECT_EQ(counted.Seek(-2, Whence::kCurrent).value, 2);
  auto [rest, rerr] = ReadAll(counted);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "23456789");
  // 4 bytes from ReadFull plus 8 from ReadAll; the final empty read and the seek add nothing.
  EXPECT_EQ(counted.bytes_read(), 12u);
  std::uint8_t b;
  EXPECT_EQ(counted.Read({&b, 1}).err, ErrEOF);
  // After the end was reached, a seek back makes the bytes readable again.
  ASSERT_FALSE(counted.Seek(9, Whence::kStart).err);
  EXPECT_EQ(counted.Read({&b, 1}).value, 1u);
  EXPECT_EQ(b, '9');

  auto [missing, merr] = FileReader::Open(dir.Join("nope"));
  EXPECT_EQ(missing, nullptr);
  // The text has the form "open <path>: <system message>".
  EXPECT_EQ(merr.text(), "open " + dir.Join("nope") + ": no such file or directory");
}

}  // namespace
}  // namespace core::io
