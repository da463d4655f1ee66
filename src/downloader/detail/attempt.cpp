/*
 * Runs one download attempt from start to finish. It picks a mirror and a file name, then learns
 * the file size and byte-range support from a HEAD request, falling back to a one-byte ranged GET.
 * From that it plans the chunks and their part files, removes part files that an existing
 * information text says belong to another download, and rewrites that text. It then starts one
 * task per chunk and folds their reports into status updates until all have ended. Finally it
 * joins the parts into the target on the blocking pool and checks the record's digest, publishing
 * a phase status before each stage and returning Cancelled when the job's token has fired between
 * stages.
 */
#include "downloader/detail/attempt.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/shared_client.hpp"
#include "downloader/assemble.hpp"
#include "downloader/chunk_worker.hpp"
#include "downloader/detail/pool_job.hpp"
#include "downloader/files.hpp"
#include "downloader/mirror_uri.hpp"
#include "downloader/part_files.hpp"
#include "downloader/progress.hpp"
#include "downloader/verify.hpp"
#include "platform/ascii.hpp"
#include "platform/file.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"

namespace zelvora::downloader {

namespace {

namespace http = platform::http;
namespace target = log::target;
using platform::IoError;

// Used only when the Content-Range total, the HEAD length and the record's size are all 0.
constexpr std::string_view NO_SIZE_TEXT =
    "Could not determine file size from server (Content-Length and Content-Range both missing)";
constexpr std::string_view NO_FILE_NAME_TEXT = "Download has no usable file name";

// std::unexpected converts into any std::expected with this error type, so one helper serves every
// return type in this file.
std::unexpected<DownloadError> fail(DownloadError e) {
    return std::unexpected(std::move(e));
}

// A total of 0 means no size was learned. ranges_supported decides how many chunks the plan gets.
struct Probe {
    uint64_t total = 0;
    bool ranges_supported = false;
};

// HEAD first; when it does not settle the size and range support, a GET of the first byte.
[[nodiscard]] std::expected<Probe, DownloadError> probe_mirror(
    http::Client& client, const std::string& uri, uint64_t fallback_size,
    const platform::CancellationToken& token) {
    // Starts as the record's size so that a failed or non-2xx HEAD still leaves the GET a
    // fallback.
    uint64_t head_length = fallback_size;
    {
        auto head = client.send(
            http::Request{.method = http::Method::Head, .url = uri, .headers = {}}, &token);
        // Only a cancelled HEAD ends the probe here; any other HEAD failure falls through to the
        // ranged GET.
        if (!head && head.error().is_cancelled()) {
            return fail(DownloadError::cancelled());
        }
        // An answer that arrives after Cancel is not trusted.
        if (head && token.is_cancelled()) {
            return fail(DownloadError::cancelled());
        }
        if (head && head->status() >= 200 && head->status() <= 299) {
            const uint64_t length = head->content_length().value_or(fallback_size);
            const auto accept = head->header("accept-ranges");
            // The value must be visible ASCII and equal "bytes" ignoring case: "Bytes" passes,
            // while "none" or a missing header do not.
            const bool accepts_bytes = accept && platform::ascii::is_visible(*accept) &&
                                       platform::ascii::iequals(*accept, "bytes");
            // Both conditions are needed to skip the GET. With no Content-Length the fallback
            // stands in, so if the record's size is also 0 the GET still runs.
            if (accepts_bytes && length > 0) {
                return Probe{length, true};
            }
            // Only a 2xx HEAD replaces the fallback; its length may be 0 when the header says so.
            head_length = length;
        }
    }

    auto ranged = client.send(
        http::Request{.method = http::Method::Get, .url = uri, .headers = {{"Range", "bytes=0-0"}}},
        &token);
    if (!ranged) {
        if (ranged.error().is_cancelled()) {
            return fail(DownloadError::cancelled());
        }
        // A failed GET means ranges are unsupported. If the HEAD stated a length of 0, the
        // record's size is used instead.
        return Probe{head_length > 0 ? head_length : fallback_size, false};
    }
    if (token.is_cancelled()) {
        return fail(DownloadError::cancelled());
    }
    // Only 206 counts as range support; a 200 means the Range header was ignored.
    const bool ranges_supported = ranged->status() == 206;
    const auto range = ranged->header("content-range");
    // A missing Content-Range header contributes 0, leaving the decision to the later candidates.
    const uint64_t range_total = range ? http::content_range_total(*range) : 0;
    // A mirror that ignores the Range header sends the whole file here: read through, not kept,
    // and given up at once on Cancel.
    ranged->discard_body(&token);
    uint64_t total = 0;
    // The first nonzero candidate wins. For example, Content-Range absent (0), HEAD length 5000
    // and record size 4096 gives 5000. If all three are 0, the total stays 0 and probe_size fails
    // the attempt.
    for (const uint64_t candidate : {range_total, head_length, fallback_size}) {
        if (candidate > 0) {
            total = candidate;
            break;
        }
    }
    return Probe{total, ranges_supported};
}

// Written on the blocking pool; a failure is logged and the download goes on without the file.
void write_download_info(const std::filesystem::path& path, const std::string& text) {
    // path and text are copied into the job because it runs on another thread. The outer expected
    // reports a failed join and the inner one a failed write.
    auto joined =
        platform::join_blocking([path, text] { return platform::write_text_file(path, text); });
    if (joined && *joined) {
        log::info(target::DOWNLOADER, "created .download_info at {}", path.string());
        return;
    }
    // The reason is the write error's text when the job ran, otherwise the join failure's
    // description.
    const std::string reason = joined ? joined->error().text : joined.error().description;
    log::warn(target::DOWNLOADER, "failed to create .download_info at {}: {}", path.string(),
              reason);
}

// Longer than any information text the attempt writes; a bigger file is a partial join.
constexpr size_t DOWNLOAD_INFO_LIMIT = 64 * 1024;

// Part files left by another download (the same name, another record or size) do not hold this
// download's bytes. Only a readable, well-formed information text tells so; without one (none
// yet, or the partial output of a join) the part files are trusted as before.
[[nodiscard]] std::expected<void, DownloadError> discard_foreign_parts(
    const std::filesystem::path& info_path, const std::filesystem::path& dir,
    const std::string& name, const std::string& filename, uint64_t total) {
    // A panicked job becomes an Other error carrying the join failure's description.
    return run_pool_job(
        [info_path, dir, name, filename, total]() -> std::expected<void, IoError> {
            // An unreadable file, or text that does not parse, gives no info, and the parts are
            // kept.
            auto text = platform::read_small_file(info_path, DOWNLOAD_INFO_LIMIT);
            const auto info = text ? parse_download_info(*text) : std::nullopt;
            // Both the file name and the total must match; a match on only one still removes the
            // parts.
            if (!info || (info->filename == filename && info->total == total)) {
                return {};
            }
            log::warn(target::DOWNLOADER,
                      "removing part files: {} describes file={} total_bytes={}, this download is "
                      "file={} total_bytes={}",
                      info_path.string(), info->filename, info->total, filename, total);
            // Trusting a part file that stays would join another download's bytes into this one.
            for (PartRemoval& removal : remove_part_files(dir, name)) {
                // A part that was already gone (ENOENT) counts as removed. The first other failure
                // fails the attempt, and removals after it go unreported.
                if (removal.outcome == PartRemoval::Outcome::Failed &&
                    removal.error.code != ENOENT) {
                    return std::unexpected(std::move(removal.error));
                }
            }
            return {};
        },
        [](const platform::JoinError& e) { return DownloadError::other(e.description); });
}

// Shows the whole file as downloaded during assembling, verifying and done. The chunk list, speed
// and eta keep their defaults.
DownloadStatus final_phase_status(DownloadPhase phase, uint64_t total) {
    DownloadStatus status;
    status.phase = phase;
    status.downloaded = total;
    status.total = total;
    return status;
}

struct ExpectedDigest {
    std::string digest;
    std::string algorithm;
};

// SHA-512 is preferred over SHA-256, and an empty digest string counts as none, so a record with
// only an empty SHA-512 and a set SHA-256 checks SHA-256.
std::optional<ExpectedDigest> expected_digest(const api::ZelvoraDownload& record) {
    if (record.hash_sha512 && !record.hash_sha512->empty()) {
        return ExpectedDigest{*record.hash_sha512, "sha512"};
    }
    if (record.hash_sha256 && !record.hash_sha256->empty()) {
        return ExpectedDigest{*record.hash_sha256, "sha256"};
    }
    return std::nullopt;
}

// Where the attempt downloads from and to.
struct Source {
    std::string uri;
    std::string name;
    std::filesystem::path target;
    uint64_t fallback_size = 0;
};

// The mirror is checked first, so a record without one fails with no_cdn_uri even when its name is
// also unusable.
[[nodiscard]] std::expected<Source, DownloadError> choose_source(const DownloadJob& job) {
    const api::ZelvoraDownload& record = job.record;
    const std::string* chosen = choose_mirror_uri(record);
    if (chosen == nullptr) {
        return fail(DownloadError::no_cdn_uri());
    }
    // Checked before any request or file, so that no path is ever built from a bad name.
    std::optional<std::string> name = usable_file_name(record.filename);
    if (!name) {
        return fail(DownloadError::other(std::string(NO_FILE_NAME_TEXT), true));
    }
    Source source{.uri = *chosen, .name = std::move(*name), .target = {}, .fallback_size = 0};
    source.target = target_path(job.output_dir, source.name);
    // The record's size is signed; 0 or a negative value means no fallback.
    source.fallback_size = record.size > 0 ? static_cast<uint64_t>(record.size) : 0;
    return source;
}

// The probe of the chosen mirror; a size of 0 fails the attempt.
[[nodiscard]] std::expected<Probe, DownloadError> probe_size(
    const Source& source, const platform::CancellationToken& token) {
    // The client is shared, not built per attempt.
    const api::SharedClient client = api::shared_client();
    if (!client) {
        // Only a broken TLS or network set-up of the system gets here.
        return fail(DownloadError::network(client.error().text()));
    }
    auto probe = probe_mirror(**client, source.uri, source.fallback_size, token);
    if (!probe) {
        return fail(std::move(probe.error()));
    }
    // Catches a Cancel that arrives during the reading of the GET's body, after the probe's own
    // checks.
    if (token.is_cancelled()) {
        return fail(DownloadError::cancelled());
    }
    if (probe->total == 0) {
        return fail(DownloadError::other(std::string(NO_SIZE_TEXT)));
    }
    return probe;
}

// The vectors are indexed by chunk number, and the helpers below read index i of parts and lengths
// for every i below count.
struct Plan {
    uint64_t total = 0;
    uint64_t count = 0;
    std::vector<ChunkRange> ranges;
    std::vector<uint64_t> lengths;
    std::vector<std::filesystem::path> parts;
    std::filesystem::path info_path;
};

// The chunks and the files they use, with the locations logged.
Plan plan_parts(const DownloadJob& job, const Source& source, const Probe& probe) {
    Plan plan;
    plan.total = probe.total;
    // With byte ranges a file of fewer than five bytes gets one chunk per byte, so that no chunk
    // is empty and every planned part file exists for the assembly.
    plan.count = chunk_count_for(plan.total, probe.ranges_supported);
    plan.ranges = plan_chunk_ranges(plan.total, plan.count);
    plan.lengths = part_sizes(plan.ranges);
    plan.parts = part_paths(job.output_dir, source.name, plan.count);
    plan.info_path = download_info_path(job.output_dir, source.name);
    log::info(target::DOWNLOADER, "artifact location: .download_info={}", plan.info_path.string());
    for (const auto& part : plan.parts) {
        log::info(target::DOWNLOADER, "artifact location: part file={}", part.string());
    }
    return plan;
}

// The bytes each part file already holds for its chunk.
std::vector<uint64_t> resume_sizes_of(const Plan& plan) {
    std::vector<uint64_t> resume_sizes;
    resume_sizes.reserve(plan.count);
    for (uint64_t i = 0; i < plan.count; ++i) {
        resume_sizes.push_back(part_file_resume_size(plan.parts[i], plan.lengths[i]));
    }
    return resume_sizes;
}

void publish_first_status(DownloadJob& job, const Plan& plan,
                          const std::vector<uint64_t>& resume_sizes) {
    // The first status starts from disk, not from zero. Resume sizes 100 and 0 for two 500-byte
    // chunks give downloaded 100 of 1000. The eta is infinite because no rate has been measured
    // yet.
    DownloadStatus first;
    first.phase = DownloadPhase::downloading();
    for (uint64_t i = 0; i < plan.count; ++i) {
        first.chunks.push_back(ChunkProgress::make(i, resume_sizes[i], plan.lengths[i]));
    }
    first.downloaded = std::accumulate(resume_sizes.begin(), resume_sizes.end(), uint64_t{0});
    first.total = plan.total;
    first.speed = 0.0;
    first.eta = std::numeric_limits<double>::infinity();
    publish_status(job.status_tx, job.repaint, std::move(first));
}

// Starts one task per chunk, aggregates their reports until all have ended, and joins them.
[[nodiscard]] std::expected<void, DownloadError> run_chunk_tasks(
    DownloadJob& job, const Source& source, const Plan& plan,
    const std::vector<uint64_t>& resume_sizes) {
    // The bounded capacity of 256 reports keeps chunk tasks from running far ahead of the
    // aggregation.
    auto [progress_tx, progress_rx] =
        platform::bounded_channel<ChunkReport>(PROGRESS_CHANNEL_CAPACITY);
    // All chunk tasks share one child token, and the aggregation gets both it and the job's token.
    const platform::CancellationToken child_token = job.cancel_token.child_token();
    const platform::RuntimeHandle runtime = platform::current_runtime();
    std::vector<ChunkJoinHandle> handles;
    handles.reserve(plan.count);
    for (uint64_t i = 0; i < plan.count; ++i) {
        ChunkWorkerArgs args{
            .index = i,
            .uri = source.uri,
            .start = plan.ranges[i].start,
            .end = plan.ranges[i].end,
            .total = plan.total,
            .part_path = plan.parts[i],
            .progress = progress_tx,
            .paused = job.paused,
            .resume_notify = job.resume_notify,
            .cancel_token = child_token,
        };
        // Each task owns its arguments, including its own copy of the progress sender.
        handles.push_back(runtime.spawn(
            [args = std::move(args)]() mutable { return run_chunk_worker(std::move(args)); }));
    }
    log::info(target::DOWNLOADER, "spawned {} chunk worker(s)", plan.count);
    // The channel closes once every chunk task has released its own sender.
    progress_tx.release();

    AggregateInputs inputs{
        .progress_rx = &progress_rx,
        .join_handles = &handles,
        .resume_sizes = resume_sizes,
        .chunk_lengths = plan.lengths,
        .total = plan.total,
        .child_token = child_token,
        .cancel_token = job.cancel_token,
        .status_tx = &job.status_tx,
        .repaint = job.repaint,
        .clock = {},
    };
    // Whether a Cancel was seen during the aggregation goes to the join, which decides the
    // attempt's result from it and each task's outcome.
    const bool cancel_observed = aggregate_loop(inputs);
    return join_chunk_workers(handles, cancel_observed);
}

[[nodiscard]] std::expected<void, DownloadError> assemble_target(
    const Source& source, const Plan& plan, const platform::CancellationToken& token) {
    // The plan's vectors and paths are copied into the job for the pool thread. A panic becomes an
    // Assembly error, and ErrorKind::Assembly is passed along for the pool job's own failures.
    return run_pool_job(
        [info_path = plan.info_path, parts = plan.parts, lengths = plan.lengths,
         target = source.target,
         token] { return assemble_parts(info_path, parts, lengths, target, token); },
        [](const platform::JoinError& e) {
            return DownloadError::assembly(
                fmt::format("assembly thread panicked: {}", e.description));
        },
        ErrorKind::Assembly);
}

// Hashes the target when the record names a digest and compares it with that digest.
[[nodiscard]] std::expected<void, DownloadError> verify_target(DownloadJob& job,
                                                               const Source& source,
                                                               uint64_t total) {
    // A record without a digest skips hashing and succeeds.
    const auto expected = expected_digest(job.record);
    if (!expected) {
        return {};
    }
    auto got = run_pool_job(
        [target = source.target, token = job.cancel_token, algorithm = expected->algorithm,
         status_tx = job.status_tx, repaint = job.repaint, total]() mutable {
            return verify_file_hash(target, token, std::move(algorithm), std::move(status_tx),
                                    std::move(repaint), total, total);
        },
        verify_panic_error);
    if (!got) {
        return fail(std::move(got.error()));
    }
    // Lowercasing both sides makes the comparison ignore case, so an uppercase hex digest still
    // matches.
    if (platform::ascii::to_lower(expected->digest) != platform::ascii::to_lower(*got)) {
        return fail(DownloadError::hash_mismatch(expected->digest, *got));
    }
    return {};
}

}  // namespace

// Each stage returns its error unchanged, so the caller sees the first failure.
std::expected<void, DownloadError> download_attempt(DownloadJob& job) {
    const platform::CancellationToken& token = job.cancel_token;

    // The name is checked before any network request or file path.
    const auto source = choose_source(job);
    if (!source) {
        return fail(source.error());
    }
    const auto probe = probe_size(*source, token);
    if (!probe) {
        return fail(probe.error());
    }
    const Plan plan = plan_parts(job, *source, *probe);
    const uint64_t total = plan.total;

    // Must come before write_download_info: the new text would overwrite the old one, and parts
    // from another download could no longer be told apart.
    if (auto kept = discard_foreign_parts(plan.info_path, job.output_dir, source->name,
                                          job.record.filename, total);
        !kept) {
        return kept;
    }
    // A failure here is only logged; without the file, a later attempt trusts the parts as they
    // are.
    write_download_info(plan.info_path, download_info_text(job.record.filename, total));

    // Measured after any removal, so discarded parts resume from 0.
    const std::vector<uint64_t> resume_sizes = resume_sizes_of(plan);
    publish_first_status(job, plan, resume_sizes);
    if (auto joined = run_chunk_tasks(job, *source, plan, resume_sizes); !joined) {
        return joined;
    }

    // A Cancel that arrived while the chunk tasks were joining stops the attempt before any part
    // is joined.
    if (token.is_cancelled()) {
        log::warn(target::DOWNLOADER, "cancel observed before assemble phase");
        return fail(DownloadError::cancelled());
    }

    log::info(target::DOWNLOADER, "assembling {} part(s) -> {}", plan.count,
              source->target.string());
    // Published before the long blocking job so the display leaves the downloading view.
    publish_status(job.status_tx, job.repaint,
                   final_phase_status(DownloadPhase::assembling(), total));
    log::info(target::ASSEMBLE, "assemble: using .download_info at {}", plan.info_path.string());
    if (auto assembled = assemble_target(*source, plan, token); !assembled) {
        return assembled;
    }

    // Checked again because assembly can take long and the token may fire during it.
    if (token.is_cancelled()) {
        log::warn(target::DOWNLOADER, "cancel observed before verify phase");
        return fail(DownloadError::cancelled());
    }

    // Published even when the record has no digest, and the done status follows at once.
    publish_status(job.status_tx, job.repaint,
                   final_phase_status(DownloadPhase::verifying(), total));
    if (auto verified = verify_target(job, *source, total); !verified) {
        return verified;
    }

    // Reached only after every stage succeeded and no Cancel was seen.
    publish_status(job.status_tx, job.repaint, final_phase_status(DownloadPhase::done(), total));
    return {};
}

}  // namespace zelvora::downloader
