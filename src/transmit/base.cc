// The cursor over a manifest's byte stream.
#include "transmit/base.h"

namespace tandrel::transmit {

const core::Error& ErrInvalidOffset = core::Error::Fixed("invalid offset requested");
const core::Error& ErrIntegrity = core::Error::Fixed("file seems to have changed unexpectedly");
const core::Error& ErrLongWrite = core::Error::Fixed("write too long");

int64_t Base::Global() const {
  int64_t g = 0;
  // The i < size check matters at End, where Idx equals the entry count.
  for (size_t i = 0; i < cursor_.Idx && i < manifest_.size(); ++i) g += manifest_[i].size;
  return g + cursor_.Offset;
}

void Base::SetGlobal(int64_t offset) {
  if (offset < 0 || offset > Size()) {
    err_ = ErrInvalidOffset;
    return;
  }
  // The cursor goes into the first entry larger than what is left of the offset; empty entries
  // fail the test and are skipped. With sizes 5, 0 and 3, offset 5 gives {2, 0} and offset 8 gives
  // {3, 0}, which is End.
  for (size_t i = 0; i < manifest_.size(); ++i) {
    if (offset < manifest_[i].size) {
      cursor_ = {i, offset};
      return;
    }
    offset -= manifest_[i].size;
  }
  cursor_ = {manifest_.size(), 0};
}

bool Base::Incr(int64_t n) {
  cursor_.Offset += n;
  // The step assumes n is at most Rem(). Only landing exactly on the size completes the entry.
  if (cursor_.Offset != Entry().size) return false;
  cursor_ = {cursor_.Idx + 1, 0};
  return true;
}

}  // namespace tandrel::transmit
