// RenameRoutes: /api/rename and /api/mkdir.
//
// A rename stays within the item's folder, never replaces an item and re-keys the item's records
// (and its data-volume twin's) in the index at once; a new folder gets the first free name and
// enters the index only when the watcher reports it. The index is the only state they reach.
// Their handlers block on the disk and may run on any number of threads at once.
#pragma once

#include "engine/store/index.h"
#include "server/http.h"

namespace server {

class RenameRoutes {
 public:
  explicit RenameRoutes(engine::Index& index) : index_(index) {}

  void Rename(const Request& req, Reply& res) const;
  void Mkdir(const Request& req, Reply& res) const;

 private:
  engine::Index& index_;
};

}  // namespace server
