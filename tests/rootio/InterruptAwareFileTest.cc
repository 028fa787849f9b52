// The ROOT output file keeps the process's SIGINT handler while it writes:
// a SIGINT raised inside every write(2) of a file reaches the handler, and
// writes cut short or interrupted still make a file ROOT reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "TFile.h"
#include "TNamed.h"

#include "rootio/InterruptAwareFile.hh"

namespace KELM {
namespace {

volatile std::sig_atomic_t interrupts = 0;

void count_interrupt(int) { interrupts = interrupts + 1; }

// Every write raises SIGINT first; the writes then go as a slow device's
// would: at most kMostBytes at a time, and every third one fails with EINTR.
class SignalledFile : public InterruptAwareFile {
 public:
  static constexpr Int_t kMostBytes = 1000;
  using InterruptAwareFile::InterruptAwareFile;
  ~SignalledFile() override { Close(); }

  Int_t SysWrite(Int_t fd, const void* buf, Int_t len) override {
    std::raise(SIGINT);
    if (++writes % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    return InterruptAwareFile::SysWrite(fd, buf, std::min(len, kMostBytes));
  }

  int writes = 0;
};

TEST(InterruptAwareFileTest, ASigintInEveryWriteReachesTheHandlerAndTheFileReadsBack) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("kelm-interrupt-aware-" + std::to_string(::getpid()) + ".root"))
          .string();
  struct sigaction counting = {}, previous = {};
  counting.sa_handler = count_interrupt;
  ASSERT_EQ(::sigaction(SIGINT, &counting, &previous), 0);

  // Text that does not compress away: the note alone takes many writes.
  std::string text(50000, ' ');
  std::uint64_t state = 1;
  for (char& c : text) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<char>('!' + (state >> 33) % 94);
  }
  int writes = 0;
  {
    SignalledFile file(path.c_str());
    ASSERT_FALSE(file.IsZombie());
    TNamed("note", text.c_str()).Write();
    file.Close();
    EXPECT_FALSE(file.TestBit(TFile::kWriteError));
    writes = file.writes;
  }
  ::sigaction(SIGINT, &previous, nullptr);
  EXPECT_GT(writes, 40000 / SignalledFile::kMostBytes);
  EXPECT_EQ(interrupts, writes);

  std::unique_ptr<TFile> back(TFile::Open(path.c_str(), "READ"));
  ASSERT_TRUE(back && !back->IsZombie());
  EXPECT_FALSE(back->TestBit(TFile::kRecovered));
  std::unique_ptr<TNamed> note(back->Get<TNamed>("note"));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->GetTitle(), text);
  back.reset();
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace KELM
