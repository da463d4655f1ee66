#include "downloader/azure_blob_sdk.hpp"

#include "platform/log.hpp"

namespace zelvora::downloader {

void warn_azure_blob_sdk_fallback() {
    log::warn(log::target::AZURE_BLOB_SDK,
              "azure_blob_sdk feature is disabled; falling back to HTTP downloader");
}

}  // namespace zelvora::downloader
