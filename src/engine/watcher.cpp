#include "engine/watcher.h"

// Stand-in until the watcher lands: watches nothing.
namespace engine {

struct Watcher::State {};

Watcher::Watcher(Index& index) : state_(std::make_unique<State>()), index_(index) {}
Watcher::~Watcher() = default;
base::Error Watcher::Start(const std::string&) { return base::Error::New("invalid argument"); }
void Watcher::Stop() {}
WatcherStats Watcher::Stats() const { return {}; }
std::unique_ptr<Watcher> NewWatcher(Index& index) { return std::make_unique<Watcher>(index); }

}  // namespace engine
