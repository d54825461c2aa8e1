/*
 * Creates a uniquely named directory under the system temporary directory and removes it, with its
 * contents, on destruction.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <stdexcept>

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp rewrites the XXXXXX suffix in place, so tmpl then names the directory it created.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
