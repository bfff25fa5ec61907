#include "engine/scanner.h"

// Stand-in until the scanner lands: scans nothing.
namespace engine {

struct Scanner::State {};

Scanner::Scanner(Index& index) : state_(std::make_unique<State>()), index_(index) {}
Scanner::~Scanner() = default;
base::Error Scanner::Scan(const std::string&, bool) { return {}; }
void Scanner::Stop() {}
ScannerStats Scanner::Stats() const { return {}; }
bool Scanner::IsScanning() const { return false; }
std::unique_ptr<Scanner> NewScanner(Index& index) { return std::make_unique<Scanner>(index); }

}  // namespace engine
