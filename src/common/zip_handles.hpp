// Owning handles for libzip's archive and entry readers, for the modules that
// read ZIP packages (the updater, the store's component packages).
//
// Header only: common compiles nothing of it and does not link libzip; a
// module that includes it links libzip::zip itself. An archive handle is
// discarded, never closed: these readers never write the archive back.
#pragma once

#include <zip.h>

#include <memory>

namespace vpos {

// Frees a libzip object with the given function (its result, if any, has no
// use once the handle is gone).
template <auto Free>
struct ZipFree {
  template <class T>
  void operator()(T* p) const {
    (void)Free(p);
  }
};

using ZipArchivePtr = std::unique_ptr<zip_t, ZipFree<zip_discard>>;
using ZipEntryPtr = std::unique_ptr<zip_file_t, ZipFree<zip_fclose>>;

}  // namespace vpos
