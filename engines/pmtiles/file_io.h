#pragma once
/// File I/O shared by the PMTiles tool's writers and sorter: whole reads and writes (writes a
/// MiB per call at most) and scratch files that leave nothing behind.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace ov::pmtiles {

/// Bytes written by one system call at most. Page-cache writes of several MiB in one call
/// are, on some systems, many times slower than the same bytes written a MiB at a time.
inline constexpr std::size_t write_call_bytes = 1u << 20;

/// Writes all of `n` bytes at the file's position, write_call_bytes per call at most.
std::expected<void, std::string> write_all(int fd, const char* p, std::size_t n);

/// The same at `offset`, leaving the file's position alone.
std::expected<void, std::string> pwrite_all(int fd, const char* p, std::size_t n, uint64_t offset);

/// Reads exactly `n` bytes at `offset`; the end of the file before them is a failure.
std::expected<void, std::string> pread_all(int fd, char* p, std::size_t n, uint64_t offset);

/// The folder a file path lies in ("." for a bare name).
std::filesystem::path folder_of(const std::filesystem::path& p);

/// An unnamed file in `dir`, gone by itself when closed; -1 (errno set) where the system or
/// the folder cannot make one.
int open_unnamed(const std::filesystem::path& dir);

/// A scratch file in `dir` that leaves nothing behind: unnamed where the system can, else a
/// new named file (with `tag` in its name) removed at once. -1 with errno set on failure.
int open_scratch(const std::filesystem::path& dir, const char* tag);

}  // namespace ov::pmtiles
