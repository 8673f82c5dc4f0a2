/*
 * Serves one synthetic dataset whose provider name, row count, data version and deleted ids come
 * from section DATASETFETCH. Every request rereads the configuration and builds the rows anew.
 * Rows are semicolon-separated ID;NAME;SUM lines, and the header holds the total of SUM over all
 * rows. The metadata answer describes fields ID, NAME and SUM, header TOTAL and parameter YEAR,
 * and only for the configured name.
 */
#include "testing/appserver/DataSetFetch.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "client/common/IniFile.h"

namespace velm::appserver {

namespace {

// These defaults stand when there is no configuration file or a key is absent.
struct TDataSet {
    std::string Provider = "DOCS";
    int Rows = 3;
    std::string DataVersion = "3.5";
    std::string Deleted;
};

// Small sizes only: the dataset is built per request.
constexpr int kMaxRows = 100000;

TDataSet ReadDataSet(const TServerConfig& config) {
    TDataSet set;
    if (config.ConfigFile.empty()) {
        return set;
    }
    const TIniFile ini = TIniFile::LoadFromFile(config.ConfigFile);
    set.Provider = ini.ReadString("DATASETFETCH", "provider", set.Provider);
    const std::string rows = ini.ReadString("DATASETFETCH", "rows", "");
    if (!rows.empty()) {
        // Values are clamped, so -5 gives 0 and 200000 gives 100000; non-numeric text reads as 0.
        set.Rows = std::clamp(std::atoi(rows.c_str()), 0, kMaxRows);
    }
    set.DataVersion = ini.ReadString("DATASETFETCH", "data_version", set.DataVersion);
    set.Deleted = ini.ReadString("DATASETFETCH", "deleted", "");
    return set;
}

// Puts a backslash before newline, semicolon and backslash, the characters that structure the row
// text; "a;b" becomes "a\;b".
std::string Escaped(const std::string& value) {
    std::string text;
    for (const char c : value) {
        if (c == '\n' || c == ';' || c == '\\') {
            text += '\\';
        }
        text += c;
    }
    return text;
}

// i*1.5 computed with integers; i=3 gives "4.5" and i=4 gives "6".
std::string SumText(int i) {
    return std::to_string(i * 3 / 2) + (i % 2 ? ".5" : "");
}

}  // namespace

std::string DataSetMetadata(const TServerConfig& config, const std::string& providerName) {
    // The name must match exactly, case included.
    if (providerName != ReadDataSet(config).Provider) {
        return "<METADATA><fields/><header/><params/></METADATA>";
    }
    return "<METADATA><fields>"
           "<field type=\"2\" name=\"ID\" len=\"4\" scale=\"0\"/>"
           "<field type=\"0\" name=\"NAME\" len=\"40\" scale=\"0\"/>"
           "<field type=\"3\" name=\"SUM\" len=\"8\" scale=\"2\"/>"
           "</fields><header><field type=\"3\" name=\"TOTAL\" len=\"8\" scale=\"2\"/></header>"
           "<params><param type=\"2\" name=\"YEAR\" len=\"4\" scale=\"0\"/></params></METADATA>";
}

void RegisterDataSetFetch(TAppServer& server) {
    server.RegisterProvider("DATASETFETCH", [](TAppServer& self, TRequest& request) {
        std::string names;
        // Names are logged before any check, so rejected requests are logged too.
        for (const pugi::xml_attribute attribute : request.Element.attributes()) {
            names += std::string(names.empty() ? "" : " ") + attribute.name();
        }
        self.Log("datasetfetch " + names);
        const TDataSet set = ReadDataSet(self.Config());
        if (std::string(request.Element.attribute("action").value()) != "fetch") {
            return TAppServer::ErrorText(1, "Неизвестное действие");
        }
        if (request.Element.attribute("providerName").value() != set.Provider) {
            return TAppServer::ErrorText(3, std::string("Провайдер не найден: ") +
                                                request.Element.attribute("providerName").value());
        }
        const int maxRows = std::atoi(request.Element.attribute("maxRows").value());
        // Example: maxRows=2 with 3 rows sends 2 rows and finished="0"; maxRows of 0, missing or
        // negative sends all rows.
        const int count = maxRows <= 0 ? set.Rows : std::min(maxRows, set.Rows);
        std::string rows;
        int total = 0;
        for (int i = 1; i <= count; ++i) {
            rows += std::to_string(i) + ";" + Escaped("Строка " + std::to_string(i)) + ";" +
                    SumText(i) + "\n";
        }
        // total is twice the sum of SUM over all rows, whatever maxRows asked. Halving it with
        // ".5" for odd values gives the exact figure: 3 rows give 18 and "9", and 1 row gives 3
        // and "1.5".
        for (int i = 1; i <= set.Rows; ++i) {
            total += i * 3;
        }
        const std::string since = request.Element.attribute("dataVersion").value();
        // A missing dataVersion or "0" means no deletions are reported.
        const std::string deleted = since == "0" || since.empty() ? "" : set.Deleted;
        int deletedCount = 0;
        if (!deleted.empty()) {
            // The count is separators plus one, so "7;8" gives 2, and DELETED carries "7;8;".
            deletedCount = 1 + static_cast<int>(std::count(deleted.begin(), deleted.end(), ';'));
        }
        std::ostringstream out;
        // recordCount is every row, while rowCount is the rows in this answer.
        out << "<DATASETFETCH recordCount=\"" << set.Rows << "\" fieldCount=\"3\" rowCount=\""
            << count << "\" headerCount=\"1\" deletedCount=\"" << deletedCount
            << "\" dataVersion=\"" << set.DataVersion << "\" finished=\""
            << (count == set.Rows ? 1 : 0) << "\"><HEADER><![CDATA[" << total / 2
            << (total % 2 ? ".5" : "") << ";]]></HEADER><DELETED><![CDATA["
            << (deleted.empty() ? "" : deleted + ";") << "]]></DELETED><RESULT><![CDATA[" << rows
            << "]]></RESULT></DATASETFETCH>";
        return out.str();
    });
}

}  // namespace velm::appserver
