// Fuzzes the PATH search and the lexical cleaning of paths. The input is a
// PATH value, a NUL and a program name; in the PATH, "@" stands for a small
// directory tree the target makes once (programs, a plain file, a directory,
// links) and "%" for the same tree reached by a relative path. The search must
// give what a plain walk of the entries finds (the first cleaned candidate that
// exists, is no directory and may be run; an error for one reached through a
// relative entry), with its error texts word for word; and CleanPath must give
// a clean path that cleans to itself.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "process/process.h"
#include "util/quote.h"

namespace tarmesh {
namespace {

using fuzz::Check;

struct Tree {
  std::string root;      // absolute
  std::string relative;  // the same from the current directory
};

void MakeFile(const std::filesystem::path& path, std::filesystem::perms mode) {
  std::ofstream(path) << "#!/bin/sh\n";
  std::filesystem::permissions(path, mode);
}

// bin/{prog, link -> prog, data (not executable), sub/, dangling -> missing},
// alt/{prog, data (executable), sub (a file)}, empty/, file (executable).
Tree MakeTree() {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "fuzz_look_path.XXXXXX").string();
  Check(::mkdtemp(pattern.data()) != nullptr, "cannot make the tree");
  const fs::path root = fs::canonical(pattern);
  const auto run = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  const auto read = fs::perms::owner_read | fs::perms::owner_write;
  fs::create_directories(root / "bin" / "sub");
  fs::create_directories(root / "alt");
  fs::create_directories(root / "empty");
  MakeFile(root / "bin" / "prog", run);
  MakeFile(root / "bin" / "data", read);
  fs::create_symlink("prog", root / "bin" / "link");
  fs::create_symlink("missing", root / "bin" / "dangling");
  MakeFile(root / "alt" / "prog", run);
  MakeFile(root / "alt" / "data", run);
  MakeFile(root / "alt" / "sub", run);
  MakeFile(root / "file", run);
  Tree tree{root.string(), {}};
  // Up from the current directory to "/", then down to the tree.
  for (const auto& part : fs::current_path().relative_path()) {
    if (!part.empty()) tree.relative += "../";
  }
  tree.relative += root.relative_path().string();
  return tree;
}

const Tree& TheTree() {
  static const Tree tree = MakeTree();
  // Made after the tree, so gone (with the tree's files) before it.
  static const struct Remover {
    ~Remover() { std::filesystem::remove_all(tree.root); }
  } remover;
  return tree;
}

bool IsRunnableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// What the search should give: the first candidate, cleaned, that may be run.
Result<std::string> Expected(std::string_view path_list, const std::string& name) {
  const std::string quoted = quote::Quoted(name);
  std::size_t start = 0;
  while (!path_list.empty() && start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string dir(path_list.substr(start, end - start));
    if (dir.empty()) dir = ".";
    const std::string candidate = process::CleanPath(dir + "/" + name);
    if (IsRunnableFile(candidate)) {
      if (candidate.front() == '/') return candidate;
      return Error("exec: " + quoted + ": cannot run executable found relative to current directory");
    }
    start = end + 1;
  }
  return Error("exec: " + quoted + ": executable file not found in $PATH");
}

void CheckClean(std::string_view path) {
  const std::string clean = process::CleanPath(path);
  Check(!clean.empty(), "cleaned to nothing", path);
  Check(process::CleanPath(clean) == clean, "cleaning changes a clean path", clean);
  Check(clean == "/" || clean.back() != '/', "a trailing slash", clean);
  Check(clean.find("//") == std::string::npos, "a double slash", clean);
  Check(clean.front() == '/' || !path.starts_with('/'), "a rooted path lost its root", path);
  Check(clean.front() != '/' || path.starts_with('/'), "a relative path got a root", path);
  // Components: no "." except a lone one, ".." only at the front of a relative path.
  std::string_view rest = clean;
  bool leading = clean.front() != '/';
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part.empty()) continue;
    Check(part != "." || clean == ".", "a \".\" component", clean);
    if (part == "..") {
      Check(leading, "a \"..\" after a name or the root", clean);
    } else {
      leading = false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view raw_list = input.substr(0, nul);
  std::string name(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));
  name = name.substr(0, name.find('\0'));
  CheckClean(raw_list);
  CheckClean(name);
  // A name with a slash is run as it is, never searched for.
  if (name.find('/') != std::string::npos) return 0;

  const Tree& tree = TheTree();
  std::string path_list;
  for (const char c : raw_list) {
    if (c == '@') {
      path_list += tree.root;
    } else if (c == '%') {
      path_list += tree.relative;
    } else {
      path_list.push_back(c);
    }
  }
  // setenv would keep every value it replaced: over millions of runs that is
  // gigabytes. The environment points into this text instead.
  static std::string& entry = *new std::string;  // never freed: the environment may be read at exit
  entry = "PATH=" + path_list;
  Check(::putenv(entry.data()) == 0, "putenv");
  const Result<std::string> found = process::LookPath(name);
  const Result<std::string> want = Expected(path_list, name);
  Check(found.ok() == want.ok(), found.ok() ? "found what a walk does not" : "missed what a walk finds",
        path_list + " " + name);
  if (found.ok()) {
    Check(*found == *want, "found another file than a walk", *found + " for " + *want);
  } else {
    Check(found.error().text() == want.error().text(), "error text", found.error().text());
  }
  return 0;
}

}  // namespace tarmesh
