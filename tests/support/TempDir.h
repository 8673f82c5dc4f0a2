// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velm::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // Path of a name inside the folder.
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Writes a file (creating its folders) and returns its path.
    std::string Write(std::string_view name, std::string_view content) const;

  private:
    std::string path_;
};

}  // namespace velm::test
