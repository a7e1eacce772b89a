// The parts of a path, as the file system's bytes: nothing here looks at
// the disk except absolutePath.
#ifndef ZELM_HOST_SYSTEM_PATHS_H
#define ZELM_HOST_SYSTEM_PATHS_H

#include <string>

// The last part: "name" of "dir/name" and of "name".
std::string nameOf(const std::string& path);
// What comes before the last part, its slash kept: "dir/" of "dir/name", ""
// of "name", "/" of "/name". It and the name make the path again.
std::string folderPrefixOf(const std::string& path);
// The folder the path lies in: "dir" of "dir/name", "." of "name", "/" of
// "/name".
std::string folderOf(const std::string& path);
// The path with every symlink, "." and ".." resolved, for a path that
// exists; else the path as given.
std::string absolutePath(const std::string& path);

#endif
