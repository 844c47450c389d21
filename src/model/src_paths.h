// Source and destination path maps: from a manifest's top-level names to local paths on the
// sending device (SrcPaths) and on the receiving device (DstPaths). Built on the main loop;
// LocalPath may be called from transmission tasks once the maps no longer change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "model/entry.h"

namespace tandrel::model {

// Top-level name to the absolute local path it stands for. JSON: an object.
class SrcPaths : public std::map<std::string, std::string> {
 public:
  // Adds one local file or directory under a top-level name free in this map and returns its
  // entries (none for a symlink, a hidden or a non-regular root). Names that are not UTF-8 are
  // skipped with a log line; a path holding NUL or not UTF-8 is refused, and so is a tree with
  // more than `max_entries` files ("too many files: ...") or a file that does not validate.
  // On error the map is unchanged.
  core::Result<std::vector<Entry>> AddLocal(std::string_view local_path,
                                            size_t max_entries = kMaxFileCount);
  // The local file for a manifest path; empty when its top-level name is not in the map.
  std::string LocalPath(std::string_view rel_path) const;
};

using TopNameMap = std::map<std::string, std::string>;

// Free names in `dir` for each top-level name of the manifest, one per distinct name.
core::Result<TopNameMap> TopNames(const Manifest& manifest, std::string_view dir);

// `path` (following links) must be a directory: else its status error or "expected dir: %v".
core::Error MustBeDir(std::string_view path);

// The destination of an incoming transfer.
struct DstPaths {
  TopNameMap top_names;
  std::string dir;

  // The local file for a manifest path, inside `dir`; empty when its top-level name is unknown.
  std::string LocalPath(std::string_view rel_path) const;
  // Makes `dir` absolute and chooses the top-level names for the manifest.
  core::Error Augment(const Manifest& manifest);

  TANDREL_JSON_FIELDS(core::json::Field("dst_top_names", &DstPaths::top_names),
                      core::json::Field("dst_dir", &DstPaths::dir))
};

}  // namespace tandrel::model
