// FileRoutes: /api/check-running, /api/delete, /api/rename and /api/mkdir.
//
// They change or inspect the disk and keep the index in step with what they changed; the index
// is the only state they reach. Their handlers block on the disk (a Trash move, a process check)
// and may run on any number of threads at once.
#pragma once

#include "engine/index.h"
#include "server/http.h"

namespace server {

class FileRoutes {
 public:
  explicit FileRoutes(engine::Index& index) : index_(index) {}

  void CheckRunning(const Request& req, Reply& res) const;
  void Delete(const Request& req, Reply& res) const;
  void Rename(const Request& req, Reply& res) const;
  void Mkdir(const Request& req, Reply& res) const;

 private:
  engine::Index& index_;
};

}  // namespace server
