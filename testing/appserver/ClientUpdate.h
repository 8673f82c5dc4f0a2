// The CLIENTUPDATE provider of the reference server: the update parameters of the organisation
// (get_resource_description, from section [CLIENTUPDATE] of the configuration file), the
// comparison of a client's inventory with the published client folder (compare_files, by size
// and CRC-32) and the files of that folder in parts (get_file).
//
// Settings of section [CLIENTUPDATE] (all optional):
//   client_resource_description[_file], client_update_type_default, client_share_folder,
//   client_pathes_list, update_server_ini[_file], client_updater_params_ini_file: the answer of
//   get_resource_description ("_file" reads the value from that file). The description also
//   gives the masks of compare_files; without one the client's built-in description is used.
//   lazy_finish=1: a file is finished only by an answer without data.
//   fault_file, fault, fault_offset: answers for tests about get_file of that file (from that
//   offset on): "error" (a server error), "nofile" (no FILE element), "nofinish" (no data and
//   never finished), "badsize" (part_size one more than the data), "badcrc" (compare_files
//   announces a wrong CRC),
//   "early_finish" (the part at exactly fault_offset says finished although the file goes on).
//   extra_copy: a NAME that compare_files adds as a copy (names a client must refuse).
//   busy_limit=N: get_file answers HTTP 503 while N get_file requests are being answered.
//   delay_ms=N, delay_name, delay_offset: the answers of matching get_file requests are held
//   back N milliseconds on the request's thread.
//   part_limit=N: get_file answers at most N bytes per part.
//
// Thread-safe: the provider keeps a CRC cache behind its own lock and an atomic count of the
// get_file requests in flight.
#pragma once

#include "testing/appserver/AppServer.h"

namespace velm::appserver {

void RegisterClientUpdate(TAppServer& server);

}  // namespace velm::appserver
