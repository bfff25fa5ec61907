// VolumeRoutes: /api/disks and /api/browse.
//
// They read the mounted volumes and folders straight from the system and keep no state at all;
// every handler may run on any number of threads at once.
#pragma once

#include "server/http.h"

namespace server {

class VolumeRoutes {
 public:
  void Disks(const Request& req, Reply& res) const;
  void Browse(const Request& req, Reply& res) const;
};

}  // namespace server
