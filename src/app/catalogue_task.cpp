#include "app/catalogue_task.hpp"

#include <fmt/format.h>

#include <exception>

#include "downloader/error.hpp"

namespace zelvora::app {

namespace {

constexpr std::string_view FAILED_PREFIX = "Catalogue request failed: ";

}  // namespace

void catalogue_fetch_task_with(const CatalogueFetch& fetch,
                               platform::Sender<api::CatalogueResult> tx,
                               platform::RepaintHandle repaint) {
    // The window waits for this one message: whatever goes wrong, a message is sent.
    api::CatalogueResult message = [&] {
        try {
            auto records = fetch();
            if (records) {
                return api::CatalogueResult::records(std::move(*records));
            }
            return api::CatalogueResult::error(
                downloader::DownloadError::network(records.error().text()).message());
        } catch (const platform::TaskAborted&) {
            throw;  // the window is gone: nobody waits for the message
        } catch (const std::exception& e) {
            return api::CatalogueResult::error(fmt::format("{}{}", FAILED_PREFIX, e.what()));
        } catch (...) {
            return api::CatalogueResult::error(fmt::format("{}unknown error", FAILED_PREFIX));
        }
    }();
    // A receiver that is gone hands the message back; it is dropped here without notice.
    (void)tx.send(std::move(message));
    repaint.request_repaint();
}

void catalogue_fetch_task(platform::Sender<api::CatalogueResult> tx,
                          platform::RepaintHandle repaint) {
    catalogue_fetch_task_with([] { return api::fetch_downloads(); }, std::move(tx),
                              std::move(repaint));
}

}  // namespace zelvora::app
