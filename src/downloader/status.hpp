#pragma once
// What a download publishes for the window: its phase, byte counts, speed, time left and each
// chunk's progress, as one snapshot; and the user's choice of download method.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora::downloader {

enum class PhaseKind : uint8_t {
    Idle = 0,
    Downloading,
    Paused,
    Retrying,
    Verifying,
    Assembling,
    Done,
    Failed,
    Cancelled,
};

// The phase of a download with its payload; only Retrying carries one, the other phases keep
// both numbers at 0 so that equality compares phases alone.
struct DownloadPhase {
    PhaseKind kind = PhaseKind::Idle;
    uint32_t attempt = 0;
    uint64_t delay_secs = 0;

    static constexpr DownloadPhase idle() { return {PhaseKind::Idle}; }
    static constexpr DownloadPhase downloading() { return {PhaseKind::Downloading}; }
    static constexpr DownloadPhase paused() { return {PhaseKind::Paused}; }
    static constexpr DownloadPhase retrying(uint32_t attempt, uint64_t delay_secs) {
        return {PhaseKind::Retrying, attempt, delay_secs};
    }
    static constexpr DownloadPhase verifying() { return {PhaseKind::Verifying}; }
    static constexpr DownloadPhase assembling() { return {PhaseKind::Assembling}; }
    static constexpr DownloadPhase done() { return {PhaseKind::Done}; }
    static constexpr DownloadPhase failed() { return {PhaseKind::Failed}; }
    static constexpr DownloadPhase cancelled() { return {PhaseKind::Cancelled}; }

    bool operator==(const DownloadPhase&) const = default;
};

struct ChunkProgress {
    uint64_t index = 0;
    uint64_t downloaded = 0;
    uint64_t size = 0;
    bool done = false;

    static constexpr ChunkProgress make(uint64_t index, uint64_t downloaded, uint64_t size) {
        return {index, downloaded, size, downloaded >= size};
    }

    bool operator==(const ChunkProgress&) const = default;
};

// One complete snapshot of a download, published whole on every change.
struct DownloadStatus {
    std::vector<ChunkProgress> chunks;
    std::optional<std::string> message;
    DownloadPhase phase;
    uint64_t downloaded = 0;
    uint64_t total = 0;
    double speed = 0.0;
    double eta = 0.0;

    // The value the status channel starts with.
    static DownloadStatus initial() { return {}; }

    DownloadStatus clone() const { return *this; }

    bool operator==(const DownloadStatus&) const = default;
};

// The user's choice of backend; both run the same HTTP download.
enum class DownloadMethod : uint8_t { Http = 0, AzureBlobSdk = 1 };

std::string_view name(DownloadMethod method);

}  // namespace zelvora::downloader
