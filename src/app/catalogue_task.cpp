#include "app/catalogue_task.hpp"

#include "downloader/error.hpp"

namespace zelvora::app {

void catalogue_fetch_task_with(const CatalogueFetch& fetch,
                               platform::Sender<api::CatalogueResult> tx,
                               platform::RepaintHandle ctx) {
    api::CatalogueResult message = [&] {
        auto records = fetch();
        if (records) {
            return api::CatalogueResult::records(std::move(*records));
        }
        return api::CatalogueResult::error(
            downloader::DownloadError::network(records.error().text()).message());
    }();
    // A receiver that is gone hands the message back; it is dropped here without notice.
    (void)tx.send(std::move(message));
    ctx.request_repaint();
}

void catalogue_fetch_task(platform::Sender<api::CatalogueResult> tx, platform::RepaintHandle ctx) {
    catalogue_fetch_task_with([] { return api::fetch_downloads(); }, std::move(tx), std::move(ctx));
}

}  // namespace zelvora::app
