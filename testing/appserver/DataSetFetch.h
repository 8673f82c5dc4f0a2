// The DATASETFETCH provider of the reference server and its metadata answers: one small dataset
// (provider name, fields, header, parameters, rows) that the tests configure in section
// DATASETFETCH of the "--config" file:
//
//   provider=DOCS          the provider's name (default DOCS)
//   rows=3                 rows ID=i, NAME="Строка i", SUM=i*1.5 for i = 1..rows (default 3)
//   data_version=3.5       the version the answer reports (default 3.5)
//   deleted=7;8            ids reported as deleted when the request's dataVersion is not 0
//
// A fetch returns the first maxRows rows (all of them for maxRows <= 0), finished when that is
// every row. Each fetch is logged as "datasetfetch " + the request's attribute names in order.
#pragma once

#include "testing/appserver/AppServer.h"

namespace velm::appserver {

void RegisterDataSetFetch(TAppServer& server);

// The "get_metadata" answer for a provider name: the field descriptions of the configured
// provider, an empty description for any other name.
std::string DataSetMetadata(const TServerConfig& config, const std::string& providerName);

}  // namespace velm::appserver
