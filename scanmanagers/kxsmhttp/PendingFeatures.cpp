// Entries of the features that are not built yet: HTTP content scan, virus
// scans of web mail and downloads with type identification, the HTTP file
// event, script analysis, SafeSearch and event sharing. Until built they
// decide nothing: every test answers false, every entry 0, with no other
// effect. Each moves to a file of its own when its feature is built.
#include "HttpScanContext.h"

bool CHttpScanContext::IsHttpContentScan(CHttpScanData&) { return false; }
int32_t CHttpScanContext::DoHttpContentScan(CHttpScanData&, KxsmContentScanDetails*) { return 0; }
int32_t CHttpScanContext::DecideContentScanActionMode(CHttpScanData&) { return 0; }

bool CHttpScanContext::IsWebMail(CHttpScanData&) { return false; }
bool CHttpScanContext::IsHttpFileScan(CHttpScanData&) { return false; }
bool CHttpScanContext::IsFileScanTargetType(CHttpScanData&) { return false; }
int32_t CHttpScanContext::DecideWebMailActionMode(CHttpScanData&) { return 0; }
int32_t CHttpScanContext::DecideFileScanActionMode(CHttpScanData&) { return 0; }
int32_t CHttpScanContext::DoWebMailScan(CHttpScanData&, KxsmVirusDetails*) { return 0; }
int32_t CHttpScanContext::DoHttpFileScan(CHttpScanData&, KxsmVirusDetails*) { return 0; }

bool CHttpScanContext::IsHttpFileEvent(CHttpScanData&) { return false; }
void CHttpScanContext::DoHttpFileEvent(CHttpScanData&) {}
int32_t CHttpScanContext::SalFeed(CHttpScanData&) { return 0; }

void CHttpScanContext::DoSafeSearch(CHttpScanData&) {}

int32_t CHttpScanContext::ESPreRequest(CHttpScanData&) { return 0; }
void CHttpScanContext::ESPostRequest(CHttpScanData&) {}
int32_t CHttpScanContext::ESPreResponse(CHttpScanData&) { return 0; }
void CHttpScanContext::ESPostResponse(CHttpScanData&) {}
