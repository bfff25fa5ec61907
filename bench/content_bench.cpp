// Content search over a generated corpus, beside grep over the same files.
//
// Builds a corpus of 20,000 text files (>= 200 MB, Zipf-distributed English and English-like
// words, a few percent with accented or non-Latin words) in a temporary folder, fills the content
// index with one Reindex run (its 1 ms pause per file included), then times SearchContent as
// content mode calls it (limit 500) for a rare, a medium, a missing and a common term, each
// beside `grep -r -i -l -F TERM CORPUS | wc -l` with a warm page cache. Also reports the heap the
// index takes per stored byte of text, and the scan time of the alternative (a lower-cased copy
// of every text searched with find).
//
// Usage: content_bench [files] [total-MB] [indexfile]   (defaults 20000 and 210; "indexfile"
// fills the index with IndexFile calls instead of one Reindex run)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "engine/content/content.h"
#include "engine/content/content_text.h"
#include "platform/process.h"
#include "timing.h"

namespace {

using benchdata::Clock;
using benchdata::MedianMs;
using benchdata::MsSince;

// Adds the bytes malloc hands out from its arenas (uordblks) to those in separately mmapped blocks
// (hblkhd). main takes the difference between a reading before the indexer is created and one
// after it is filled, so only what the index keeps counts.
size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// These are the first ranks of the Zipf vocabulary, so they are drawn most often. "people" and
// "water", used below as the common queries, come from this list.
const char* kCommonWords[] = {
    "the",    "of",    "and",    "to",     "a",      "in",       "is",     "it",      "you",
    "that",   "he",    "was",    "for",    "on",     "are",      "with",   "as",      "I",
    "his",    "they",  "be",     "at",     "one",    "have",     "this",   "from",    "or",
    "had",    "by",    "word",   "but",    "what",   "some",     "we",     "can",     "out",
    "other",  "were",  "all",    "there",  "when",   "up",       "use",    "your",    "how",
    "said",   "an",    "each",   "she",    "which",  "do",       "their",  "time",    "if",
    "will",   "way",   "about",  "many",   "then",   "them",     "write",  "would",   "like",
    "so",     "these", "her",    "long",   "make",   "thing",    "see",    "him",     "two",
    "has",    "look",  "more",   "day",    "could",  "go",       "come",   "did",     "number",
    "sound",  "no",    "most",   "people", "my",     "over",     "know",   "water",   "than",
    "call",   "first", "who",    "may",    "down",   "side",     "been",   "now",     "find",
    "system", "file",  "data",   "value",  "return", "error",    "server", "request", "user",
    "config", "index", "search", "result", "string", "function", "update", "version", "build"};
// Multi-byte UTF-8 words, put in place of about 3% of the words in flavour-1 files. They are why
// makeText must not end on a partial character.
const char* kAccented[] = {"café",     "naïve",  "Größe",      "Straße", "Ελλάδα",
                           "Москва",   "résumé", "Zürich",     "niño",   "façade",
                           "Ångström", "crème",  "smörgåsbord"};
// Joined 1 to 4 at a time to fill the vocabulary up to 40,000 words. Nothing removes duplicates,
// so the same generated word can hold more than one rank.
const char* kSyllables[] = {"ka",  "ri",  "lo",  "men", "tor",  "sa",   "vi",  "el",  "an",  "ber",
                            "dor", "ex",  "fi",  "gal", "hu",   "in",   "jo",  "ku",  "lan", "mi",
                            "no",  "or",  "pe",  "ra",  "si",   "tu",   "ul",  "ve",  "wa",  "yo",
                            "zen", "con", "pro", "ter", "ment", "tion", "al",  "ic",  "est", "ly",
                            "ing", "er",  "ous", "ble", "pre",  "sub",  "tra", "ste", "ver", "cal"};

// root is the mkdtemp folder and paths lists every file in the order written. bytes is the sum of
// the final text sizes, which is the divisor for the per-stored-byte figures.
struct Corpus {
  std::string root;
  std::vector<std::string> paths;
  size_t bytes = 0;
};

// Zipf-distributed vocabulary: common words first, then generated English-like words.
class WordSource {
 public:
  // rng_ is a reference, so the vocabulary and every later draw share makeCorpus's generator,
  // which must outlive this object. cumulative_[r] is the running sum of 1/(rank)^1.05. Rank 1
  // adds 1.0 and rank 2 adds about 0.483, so "the" comes out roughly twice as often as "of".
  explicit WordSource(std::mt19937_64& rng) : rng_(rng) {
    for (const char* w : kCommonWords) vocab_.push_back(w);
    std::uniform_int_distribution<int> syl(0, std::size(kSyllables) - 1), count(1, 4);
    while (vocab_.size() < 40000) {
      std::string w;
      for (int k = count(rng_); k > 0; --k) w += kSyllables[syl(rng_)];
      vocab_.push_back(w);
    }
    double sum = 0;
    for (size_t r = 0; r < vocab_.size(); ++r) {
      sum += 1.0 / std::pow(static_cast<double>(r + 1), 1.05);
      cumulative_.push_back(sum);
    }
  }
  // Draws u uniformly in [0, total) and takes the first rank whose running sum reaches it. For
  // example, u = 0.7 gives index 0 ("the") and u = 1.2 gives index 1 ("of"), since cumulative_[1]
  // is about 1.483. The min keeps the index in range if lower_bound returns the end.
  const std::string& Next() {
    std::uniform_real_distribution<double> u(0, cumulative_.back());
    size_t i =
        std::lower_bound(cumulative_.begin(), cumulative_.end(), u(rng_)) - cumulative_.begin();
    return vocab_[std::min(i, vocab_.size() - 1)];
  }

 private:
  std::mt19937_64& rng_;
  std::vector<std::string> vocab_;
  std::vector<double> cumulative_;
};

// Writes sentences of 4 to 18 words until size is reached. Flavour 1 swaps about 3% of words for
// accented ones and flavour 2 about 1% for "İstanbul". Within a sentence, about 2% of gaps are "_"
// and 2% are "-", which glue two words into one run of text.
std::string makeText(size_t size, WordSource& words, std::mt19937_64& rng, int flavour) {
  std::string out;
  out.reserve(size + 64);
  std::uniform_int_distribution<int> sentenceLen(4, 18), pct(0, 99);
  while (out.size() < size) {
    int n = sentenceLen(rng);
    for (int i = 0; i < n; ++i) {
      std::string w = words.Next();
      // The second pct draw picks the accented word: its value modulo 13 indexes kAccented.
      if (flavour == 1 && pct(rng) < 3) w = kAccented[pct(rng) % std::size(kAccented)];
      if (flavour == 2 && pct(rng) < 1) w = "İstanbul";
      // Capitalises only an ASCII lower-case first letter; subtracting 32 turns 'a' into 'A'.
      if (i == 0 && !w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
      out += w;
      int p = pct(rng);
      out += (i + 1 == n) ? (p < 80   ? ". "
                             : p < 90 ? "? "
                                      : "!\n")
                          : (p < 8    ? ", "
                             : p < 10 ? "_"
                             : p < 12 ? "-"
                                      : " ");
    }
    // About 15% of sentences get an extra newline after them.
    if (pct(rng) < 15) out += "\n";
  }
  // Truncating can split a multi-byte character. The loop drops every trailing byte with the high
  // bit set, so a cut "é" loses its lead byte 0xC3, and a complete trailing non-ASCII character is
  // dropped too. The text can therefore end a few bytes short of size.
  out.resize(size);
  // Never end inside a multi-byte character.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80)) out.pop_back();
  return out;
}

// Expects a non-empty text. It walks back from a random byte to a space, or to the start, and
// inserts the word padded with spaces, so it stands as its own word and never splits another.
void insertWord(std::string& text, const std::string& word, std::mt19937_64& rng) {
  size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
  while (at > 0 && text[at] != ' ') --at;
  text.insert(at, " " + word + " ");
}

// The fixed seed 42 makes the corpus the same on every run with the same arguments. Each file gets
// a weight of 0.1 + min(Exp(1), 8), and scale makes the weights add up to totalMB MiB. With 20,000
// files the weights sum to roughly 22,000, so 210 MiB gives about 10,000 bytes per unit of weight.
Corpus makeCorpus(size_t files, size_t totalMB) {
  Corpus c;
  std::string tmpl = (std::filesystem::temp_directory_path() / "vz-content-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  c.root = tmpl;
  std::mt19937_64 rng(42);
  WordSource words(rng);
  std::exponential_distribution<double> sizeDist(1.0);
  std::vector<double> raw(files);
  double sum = 0;
  for (double& r : raw) sum += (r = 0.1 + std::min(sizeDist(rng), 8.0));
  const double scale = static_cast<double>(totalMB) * 1024 * 1024 / sum;
  const char* exts[] = {"txt", "md", "log", "go", "py", "js", "csv", "json", "html", "c"};
  std::uniform_int_distribution<int> pct(0, 999);
  for (size_t i = 0; i < files; ++i) {
    int roll = pct(rng);
    // roll is 0..999: values below 50 give flavour 1 (5%) and values 50 to 54 give flavour 2
    // (0.5%).
    int flavour = roll < 50 ? 1 : roll < 55 ? 2 : 0;  // 5% accented, 0.5% with U+0130
    std::string text = makeText(static_cast<size_t>(raw[i] * scale), words, rng, flavour);
    if (i % 7919 == 3) insertWord(text, "quetzalcoatlus", rng);  // 3 files
    if (i % 50 == 7) insertWord(text, "Marigoldish", rng);       // 2% of files
    char rel[96];
    // Spreads files over 20 × 10 = 200 folders, named by i % 20 and (i / 20) % 10, and cycles the
    // extension with i % 10.
    std::snprintf(rel, sizeof rel, "/d%02zu/s%02zu/f%05zu.%s", i % 20, (i / 20) % 10, i,
                  exts[i % std::size(exts)]);
    std::string path = c.root + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      std::perror(path.c_str());
      std::exit(1);
    }
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    c.paths.push_back(std::move(path));
    c.bytes += text.size();
  }
  return c;
}

// grep -l prints one matching file per line, so the newline count is the number of files that
// match. Any result that is not ok counts as 0.
size_t grepCount(const std::string& term, const std::string& root) {
  auto r = platform::Run({"grep", "-r", "-i", "-l", "-F", term, root}, {.captureOutput = true});
  if (!r.ok()) return 0;
  return static_cast<size_t>(std::count(r.value.output.begin(), r.value.output.end(), '\n'));
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are read positionally; a non-number read by strtoul becomes 0.
  size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  size_t totalMB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 210;
  const bool byIndexFile = argc > 3 && std::string(argv[3]) == "indexfile";

  auto t0 = Clock::now();
  Corpus corpus = makeCorpus(files, totalMB);
  std::printf("corpus: %zu files, %.1f MB of text, generated in %.1f s (%s)\n", corpus.paths.size(),
              corpus.bytes / 1048576.0, MsSince(t0) / 1000, corpus.root.c_str());

  malloc_trim(0);
  const size_t heapBefore = heapInUse();
  auto idx = engine::NewContentIndexer();
  idx->SetDebugLogging(false);
  idx->Configure(true, {corpus.root}, 2048);
  t0 = Clock::now();
  if (byIndexFile) {
    for (const auto& p : corpus.paths) idx->IndexFile(p);
  } else {
    idx->Reindex();
  }
  const double fillMs = MsSince(t0);
  malloc_trim(0);
  // The fill's figure is taken after a second trim, so it is the heap still in use by the indexer,
  // relative to the reading taken before it was created.
  const size_t heapIndex = heapInUse() - heapBefore;
  engine::ContentStats st = idx->Stats();
  std::printf("index: %lld docs, %lld unique tokens, filled by %s in %.1f s\n",
              static_cast<long long>(st.docs), static_cast<long long>(st.terms),
              byIndexFile ? "IndexFile" : "Reindex (1 ms pause per file)", fillMs / 1000);
  size_t pairs = 0;
  // 2 << 20 is 2 MiB, the read limit used for every file here. Summing token counts gives the
  // (file, token) pairs. At 8 bytes a pair, 1,000,000 pairs over 210 MiB would print about 0.036.
  for (const auto& p : corpus.paths) pairs += engine::ReadTextFile(p, 2 << 20).tokens.size();
  std::printf(
      "memory: %.1f MB heap for %.1f MB of stored text = %.2f bytes per stored byte; "
      "%zu (file, token) pairs = %.2f bytes per stored byte at 8 bytes a pair "
      "(fileTokens + postings)\n",
      heapIndex / 1048576.0, corpus.bytes / 1048576.0,
      static_cast<double>(heapIndex) / static_cast<double>(corpus.bytes), pairs,
      8.0 * static_cast<double>(pairs) / static_cast<double>(corpus.bytes));

  struct Query {
    const char* label;
    std::string term;
  } queries[] = {{"rare", "quetzalcoatlus"},
                 {"medium (2% of files)", "marigoldish"},
                 {"missing", "zyxwvutq"},
                 {"common", "people"},
                 {"two terms, common", "water people"}};
  std::printf("\n%-22s %-16s %10s %8s %12s %8s %7s\n", "query", "term", "index ms", "hits",
              "grep ms", "files", "speedup");
  for (const auto& q : queries) {
    // This call warms the index and is not timed. Queries that fill the 500-hit limit get 50 timed
    // runs and the others 9.
    size_t hits = idx->SearchContent(q.term, "", 500).size();  // warm
    int runs = hits >= 500 ? 50 : 9;
    double ms = MedianMs(runs, [&] { hits = idx->SearchContent(q.term, "", 500).size(); });
    // The first grep warms the page cache and is not timed; the median of the next three is
    // compared with the index time as gms / ms.
    size_t grepFiles = grepCount(q.term, corpus.root);  // warms the page cache
    double gms = MedianMs(3, [&] { grepFiles = grepCount(q.term, corpus.root); });
    std::printf("%-22s %-16s %10.2f %8zu %12.1f %8zu %6.1fx\n", q.label, q.term.c_str(), ms, hits,
                gms, grepFiles, gms / ms);
  }

  // One thread: the folded scan beside the other ways, a lower-cased copy of every text searched
  // with find, or lower-casing every text on every search.
  {
    // Built once outside any timing; these copies are the "+1.00 byte per stored byte" the
    // printout charges to that approach.
    std::vector<std::string> lowered;
    lowered.reserve(corpus.paths.size());
    for (const auto& p : corpus.paths)
      lowered.push_back(base::ToLower(engine::ReadTextFile(p, 2 << 20).content));
    size_t found = 0;
    double copyMs = MedianMs(9, [&] {
      benchmark::DoNotOptimize(lowered);  // keeps the scan inside the timed call
      benchmark::ClobberMemory();
      found = 0;
      for (const auto& s : lowered) found += s.find("quetzalcoatlus") != std::string::npos;
      benchmark::DoNotOptimize(found);
    });
    double onTheFlyMs = MedianMs(9, [&] {
      benchmark::DoNotOptimize(lowered);
      benchmark::ClobberMemory();
      found = 0;
      for (const auto& s : lowered) {
        std::string tmp = base::ToLower(s);
        found += tmp.find("quetzalcoatlus") != std::string::npos;
      }
      benchmark::DoNotOptimize(found);
    });
    // These texts keep their original case, so the folded scan is timed against the same bytes
    // that are stored. found ends as the count from this last timed scan, and that is the hit
    // count printed.
    std::vector<std::string> texts;
    texts.reserve(corpus.paths.size());
    for (const auto& p : corpus.paths) texts.push_back(engine::ReadTextFile(p, 2 << 20).content);
    double foldMs = MedianMs(9, [&] {
      benchmark::DoNotOptimize(texts);
      benchmark::ClobberMemory();
      found = 0;
      for (const auto& s : texts)
        found += engine::FindFoldedAscii(s, "quetzalcoatlus") != std::string::npos;
      benchmark::DoNotOptimize(found);
    });
    std::printf(
        "\none thread, rare term (%zu hits): folded scan of the stored texts %.2f ms; "
        "find over lower-cased copies %.2f ms (+1.00 byte per stored byte); "
        "base::ToLower of every text, then find %.2f ms\n",
        found, foldMs, copyMs, onTheFlyMs);
  }

  // The error_code overload keeps a failed cleanup from throwing at exit.
  std::error_code ec;
  std::filesystem::remove_all(corpus.root, ec);
  return 0;
}
