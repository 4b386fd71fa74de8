// Reader of the bundle-adjustment problem file written by problem_io.py.
//
// Little-endian layout:
//   char[8] magic "TVBAPRB1"
//   int32   F, K, P, E, frame_begin, frame_end
//   float32 poses[F][7]      translation x y z, quaternion x y z w; world -> camera
//   float32 patches[K][3]    px, py, inverse depth of sample (1, 1), in the host frame
//   float32 intrinsics[4]    fx, fy, cx, cy
//   float32 targets[E][2], weights[E][2]
//   int32   src[E], dst[E], ids[E]
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

struct Problem {
  int32_t frames = 0, patches = 0, patch_size = 0, edges = 0;
  int32_t frame_begin = 0, frame_end = 0;
  std::vector<float> poses, centres, intrinsics, targets, weights;
  std::vector<int32_t> src, dst, ids;
};

namespace problem_file {

constexpr char kMagic[8] = {'T', 'V', 'B', 'A', 'P', 'R', 'B', '1'};

template <typename T>
void read_array(std::ifstream& in, std::vector<T>& out, int64_t count,
                const char* name) {
  out.resize(count);
  in.read(reinterpret_cast<char*>(out.data()), count * sizeof(T));
  if (!in) throw std::runtime_error(std::string("problem file ends inside ") + name);
}

inline void check(bool ok, const std::string& message) {
  if (!ok) throw std::runtime_error(message);
}

inline void check_indices(const std::vector<int32_t>& values, int32_t limit,
                          const char* name, const char* limit_name) {
  for (int32_t v : values)
    check(v >= 0 && v < limit, std::string(name) + " holds " + std::to_string(v) +
                                   " but " + limit_name + " is " + std::to_string(limit));
}

}  // namespace problem_file

// Reads and validates a problem: every index used later is in range.
inline Problem read_problem(const std::string& path) {
  using namespace problem_file;
  static_assert(sizeof(float) == 4, "float32 expected");
  std::ifstream in(path, std::ios::binary);
  check(bool(in), "cannot open " + path);

  char magic[8];
  in.read(magic, 8);
  check(in && std::memcmp(magic, kMagic, 8) == 0, path + " is not a problem file");

  Problem p;
  int32_t header[6];
  in.read(reinterpret_cast<char*>(header), sizeof(header));
  check(bool(in), "problem file ends inside the header");
  p.frames = header[0];
  p.patches = header[1];
  p.patch_size = header[2];
  p.edges = header[3];
  p.frame_begin = header[4];
  p.frame_end = header[5];
  check(p.frames >= 0 && p.patches >= 0 && p.edges >= 0, "negative count in header");
  check(p.patch_size >= 2, "patch size must be at least 2");
  check(0 <= p.frame_begin && p.frame_begin <= p.frame_end && p.frame_end <= p.frames,
        "frame window " + std::to_string(p.frame_begin) + ".." +
            std::to_string(p.frame_end) + " does not fit " +
            std::to_string(p.frames) + " frames");

  read_array(in, p.poses, int64_t(p.frames) * 7, "poses");
  read_array(in, p.centres, int64_t(p.patches) * 3, "patches");
  read_array(in, p.intrinsics, 4, "intrinsics");
  read_array(in, p.targets, int64_t(p.edges) * 2, "targets");
  read_array(in, p.weights, int64_t(p.edges) * 2, "weights");
  read_array(in, p.src, p.edges, "src");
  read_array(in, p.dst, p.edges, "dst");
  read_array(in, p.ids, p.edges, "ids");
  check(in.peek() == std::char_traits<char>::eof(), "trailing bytes after the edges");

  // Edges may only name frames inside the optimised window or below it.
  check_indices(p.src, p.frame_end, "src", "frame_end");
  check_indices(p.dst, p.frame_end, "dst", "frame_end");
  check_indices(p.ids, p.patches, "ids", "the patch count");
  // Residuals are scaled by sqrt(weight).
  for (float w : p.weights)
    check(std::isfinite(w) && w >= 0.0f, "weights must be finite and non-negative");
  return p;
}
