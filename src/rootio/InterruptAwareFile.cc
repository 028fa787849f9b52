/*
 * Writes buffers to the file with a loop that survives interrupted and short writes. Failures take
 * one of two routes: with a stop flag set, breakOff throws WriteBroken; without one it returns,
 * and WriteBuffer goes on to return kTRUE.
 */
#include "rootio/InterruptAwareFile.hh"

#include <cerrno>
#include <cstring>
#include <string>

namespace KELM {

namespace {

// TFile::WriteBufferViaCache: no write cache, so write to the file.
constexpr Int_t kNoWriteCache = 0;
// TFile::WriteBufferViaCache: the cache failed (and said why).
constexpr Int_t kWriteCacheFailed = 2;

}  // namespace

InterruptAwareFile::InterruptAwareFile(const char* path) : TFile(path, "RECREATE") {}

InterruptAwareFile::~InterruptAwareFile() { Close(); }

void InterruptAwareFile::breakOff(const std::string& cause) const {
  if (_stop) throw WriteBroken(cause);
}

Bool_t InterruptAwareFile::WriteBuffer(const char* buf, Int_t len) {
  if (_stop && _stop->load()) breakOff("stopped by a signal");
  if (!IsOpen() || !IsWritable()) {
    breakOff("the file takes no more writes");
    return kTRUE;
  }
  const Int_t cached = WriteBufferViaCache(buf, len);
  if (cached == kWriteCacheFailed) breakOff("the write cache failed");
  // Any other result means the cache dealt with the buffer, so writing it here as well would
  // duplicate it.
  if (cached != kNoWriteCache) return cached == kWriteCacheFailed;
  Int_t written = 0;
  while (written < len) {
    // If 60 of 100 bytes were written, the next call asks for the 40 from buf + 60.
    const Int_t bytes = SysWrite(fD, buf + written, len - written);
    if (bytes < 0 && errno == EINTR) continue;
    if (bytes <= 0) {
      SetBit(kWriteError);
      // Done before breakOff, which may throw, so that later calls stop at the IsWritable test
      // above.
      SetWritable(kFALSE);
      const int system_error = errno;
      breakOff(bytes < 0 ? std::strerror(system_error) : "a write wrote nothing");
      if (bytes < 0) {
        SysError("WriteBuffer", "error writing to file %s", GetName());
      } else {
        Error("WriteBuffer", "error writing all requested bytes to file %s, wrote %d of %d", GetName(), written, len);
      }
      return kTRUE;
    }
    written += bytes;
  }
  fBytesWrite += len;
  fgBytesWrite += len;
  return kFALSE;
}

}  // namespace KELM
