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

struct ZipDiscarder {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipArchivePtr = std::unique_ptr<zip_t, ZipDiscarder>;

struct ZipEntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipEntryPtr = std::unique_ptr<zip_file_t, ZipEntryCloser>;

}  // namespace vpos
