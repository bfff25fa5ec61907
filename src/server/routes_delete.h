// DeleteRoutes: /api/check-running and /api/delete.
//
// The check reports which of the given application bundles run now; the delete moves each item
// to the Trash (or, when the Trash cannot take it, removes it for good, ending a running bundle
// first) and takes its records, and its data-volume twin's, out of the index. The index is the
// only state they reach. Their handlers block on the disk and on the processes they end, and may
// run on any number of threads at once.
#pragma once

#include "engine/store/index.h"
#include "server/http.h"

namespace server {

class DeleteRoutes {
 public:
  explicit DeleteRoutes(engine::Index& index) : index_(index) {}

  void CheckRunning(const Request& req, Reply& res) const;
  void Delete(const Request& req, Reply& res) const;

 private:
  engine::Index& index_;
};

}  // namespace server
