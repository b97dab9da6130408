// The record of the highest accepted release sequence beside FilesDB.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"
#include "update/run/installation.h"
#include "update/trust/accepted_sequence.h"

namespace {

namespace fs = std::filesystem;

TEST(AcceptedSequenceTest, StoredAtomicallyAndReadBack) {
  testing_support::TempDir temp;
  const std::u16string path = temp.ProgramPath() + std::u16string(updater::names::kAcceptedSequence);
  // With no record yet, the read gives nullopt, not zero and not an error.
  EXPECT_EQ(updater::ReadAcceptedSequence(path), std::nullopt);
  // Stored in rising order up to UINT64_MAX, so each store overwrites a smaller value and the full
  // 64-bit range must round-trip.
  for (const std::uint64_t value : {std::uint64_t{1797076800}, std::uint64_t{1797076801}, UINT64_MAX}) {
    updater::StoreAcceptedSequence(path, value);
    EXPECT_EQ(updater::ReadAcceptedSequence(path), value);
  }
  // Nothing but the record is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp.path())) ++entries;
  // One entry means each store left no temporary file beside the record.
  EXPECT_EQ(entries, 1u);
}

TEST(AcceptedSequenceTest, DamagedRecordIsAnErrorNotZero) {
  testing_support::TempDir temp;
  const fs::path file = temp.path() / "FilesDB.seq";
  const std::u16string path = temp.ProgramPath() + u"FilesDB.seq";
  // Each must throw: no trailing newline ("12"), junk, a sign, two numbers, 2^64 (one past
  // UINT64_MAX), or a second line.
  for (const char* content : {"", "\n", "12", "12x\n", "-1\n", "1 2\n", "18446744073709551616\n", "7\n8\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(content)));
    testing_support::WriteBytes(file, content);
    EXPECT_THROW(updater::ReadAcceptedSequence(path), std::runtime_error);
  }
}

}  // namespace
