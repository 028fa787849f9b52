/*
 * Hands a buffer to the write cache if there is one, else writes it in a loop until its last byte
 * is out or a write fails; a failed direct write makes the file unwritable, so later calls fail at
 * once.
 */
#include "rootio/InterruptAwareFile.hh"

#include <cerrno>

namespace KELM {

namespace {

// TFile::WriteBufferViaCache: no write cache, so write to the file.
constexpr Int_t kNoWriteCache = 0;
// TFile::WriteBufferViaCache: the cache failed (and said why).
constexpr Int_t kWriteCacheFailed = 2;

}  // namespace

InterruptAwareFile::InterruptAwareFile(const char* path) : TFile(path, "RECREATE") {}

// In TFile's own destructor a virtual call would no longer reach this class's WriteBuffer.
InterruptAwareFile::~InterruptAwareFile() { Close(); }

Bool_t InterruptAwareFile::WriteBuffer(const char* buf, Int_t len) {
  if (!IsOpen() || !IsWritable()) return kTRUE;
  const Int_t cached = WriteBufferViaCache(buf, len);
  if (cached != kNoWriteCache) return cached == kWriteCacheFailed;
  Int_t written = 0;
  while (written < len) {
    const Int_t bytes = SysWrite(fD, buf + written, len - written);
    if (bytes < 0 && errno == EINTR) continue;
    if (bytes <= 0) {
      SetBit(kWriteError);
      SetWritable(kFALSE);
      if (bytes < 0) {
        SysError("WriteBuffer", "error writing to file %s", GetName());
      } else {
        Error("WriteBuffer", "error writing all requested bytes to file %s, wrote %d of %d", GetName(), written, len);
      }
      return kTRUE;
    }
    // After a short write of 300 of 1000 bytes, the next turn asks for 700 from offset 300.
    written += bytes;
  }
  fBytesWrite += len;
  fgBytesWrite += len;
  return kFALSE;
}

}  // namespace KELM
