#pragma once
// The AzureBlobSdk method: a warning, then the same HTTP download.
namespace zelvora::downloader {

// Warn "azure_blob_sdk feature is disabled; falling back to HTTP downloader".
void warn_azure_blob_sdk_fallback();

}  // namespace zelvora::downloader
