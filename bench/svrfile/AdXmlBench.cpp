// "ad.xml" read as the main window's start reads it, in the ad module's
// opening on the window's thread: a real file of a few ads, then files of a
// megabyte or two in the shapes a server's ad cabinet could hold: one ad of
// 100,000, 200,000 and 90,000 attributes (the first two past the 1 MiB a
// file may have), an item of 90,000 attributes, 2 MiB of ads, one ad of
// 19,000 items, 100,000 nested elements, an entity of 400
// attributes used 10,000 times, one of 4,000 characters used 250,000 times,
// 40,000 nested namespace declarations, an attribute list of 20,000; then
// the most a file may hold: 1 MiB of ads of 64 attributes, 1 MiB of
// elements 256 deep; then one ad of 100,000 attributes in GBK behind a GBK
// comment, under a declaration of 1,100 characters that names GBK (too long
// to look into) and under one of 1,024. Each shape read by the reader
// alone, then opened by the module (timers that never run).
//   bench_ad_xml
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <utility>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "quaverly/svrfile/TAdMgmtModule.h"
#include "quaverly/svrfile/TAdXmlReader.h"

namespace {

class TIdleTimers : public TAdTimerSource {
public:
    class TIdle : public TAdTimer {
    public:
        void SetInterval(int64_t) override {}
        void SetEnabled(bool) override {}
    };
    std::unique_ptr<TAdTimer> CreateTimer() override { return std::make_unique<TIdle>(); }
};

struct TAdShape {
    const char* Name;
    std::string Text;
};

std::string Repeat(const std::string& AUnit, size_t ACount) {
    std::string s;
    s.reserve(AUnit.size() * ACount);
    for (size_t i = 0; i < ACount; ++i) s += AUnit;
    return s;
}

std::string Attributes(size_t ACount) {
    std::string s;
    char attr[32];
    for (size_t i = 0; i < ACount; ++i) {
        std::snprintf(attr, sizeof attr, " a%zu=\"1\"", i);
        s += attr;
    }
    return s;
}

const std::vector<TAdShape>& Shapes() {
    static const std::vector<TAdShape> shapes = [] {
        const std::string item = "<item display=\"ad/a.gif\" url=\"http://ads.example/1\"/>";
        const std::string ad =
            "<ad type=\"picture\" regionGroup=\"1\" interval=\"1\">" + item + "</ad>";
        std::vector<TAdShape> v;
        v.push_back(
            {"real",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ads>\n"
             "  <ad type=\"picture\" region=\"500\" interval=\"2\">\n"
             "    <item display=\"ad/banner1.gif\" url=\"http://ads.example/1\"/>\n"
             "    <item display=\"ad/banner2.jpg\" url=\"http://ads.example/2\" interval=\"5\"/>\n"
             "  </ad>\n"
             "  <ad type=\"text\" region=\"3\" interval=\"-1\">\n"
             "    <item display=\"news\" url=\"https://ads.example/new\"/>\n"
             "  </ad>\n</ads>\n"});
        for (auto [pName, n] : {std::pair{"ad_of_100000_attributes", 100000},
                                std::pair{"ad_of_200000_attributes", 200000},
                                std::pair{"ad_of_90000_attributes", 90000}})
            v.push_back({pName, "<ads><ad type=\"text\" region=\"1\" interval=\"1\"" +
                                    Attributes(static_cast<size_t>(n)) + ">" + item +
                                    "</ad></ads>"});
        v.push_back(
            {"item_of_90000_attributes",
             "<ads><ad type=\"text\" region=\"1\" interval=\"1\"><item display=\"x\" url=\"u\"" +
                 Attributes(90000) + "/></ad></ads>"});
        v.push_back(
            {"two_mib_of_ads", "<ads>" + Repeat(ad, (2u << 20) / ad.size() - 1) + "</ads>"});
        v.push_back({"ad_of_19000_items", "<ads><ad type=\"text\" region=\"1\" interval=\"1\">" +
                                              Repeat(item, 19000) + "</ad></ads>"});
        v.push_back(
            {"nested_100000", "<ads>" + Repeat("<x>", 100000) + Repeat("</x>", 100000) + "</ads>"});
        v.push_back({"entity_of_400_attributes_used_10000_times",
                     "<!DOCTYPE ads [<!ENTITY e '<x" + Attributes(400) + "/>'>]><ads>" +
                         Repeat("&e;", 10000) + "</ads>"});
        v.push_back({"entity_of_4000_chars_used_250000_times",
                     "<!DOCTYPE ads [<!ENTITY e \"" + std::string(4000, 'x') + "\">]><ads>" +
                         Repeat("&e;", 250000) + "</ads>"});
        std::string nested;
        for (int i = 0; i < 40000; ++i) nested += "<x xmlns:p" + std::to_string(i) + "='u'>";
        v.push_back(
            {"namespaces_nested_40000", "<ads>" + nested + Repeat("</x>", 40000) + "</ads>"});
        std::string attlist;
        for (int i = 0; i < 20000; ++i) attlist += " a" + std::to_string(i) + " CDATA 'x'";
        v.push_back(
            {"attribute_list_of_20000", "<!DOCTYPE ads [<!ATTLIST ad" + attlist + ">]><ads/>"});
        const std::string wide =
            "<ad type=\"text\" region=\"1\" interval=\"1\"" + Attributes(61) + ">" + item + "</ad>";
        v.push_back({"ads_of_64_attributes_to_1_mib",
                     "<ads>" + Repeat(wide, ((1u << 20) - 16) / wide.size()) + "</ads>"});
        const std::string deep = Repeat("<x>", 250) + Repeat("</x>", 250);
        v.push_back({"elements_250_deep_to_1_mib",
                     "<ads>" + Repeat(deep, ((1u << 20) - 16) / deep.size()) + "</ads>"});
        std::string gbkAttributes;
        char attr[32];
        for (int i = 0; i < 100000; ++i) {
            std::snprintf(attr, sizeof attr, " a%x=''", i);
            gbkAttributes += attr;
        }
        for (auto [pName, nChars] :
             {std::pair{"declaration_of_1100_naming_gbk_over_100000_attributes", size_t{1100}},
              std::pair{"declaration_of_1024_naming_gbk_over_100000_attributes", size_t{1024}}}) {
            const std::string declaration = "<?xml version='1.0' encoding='GBK'";
            v.push_back({pName, declaration + std::string(nChars - declaration.size() - 2, ' ') +
                                    "?><!-- \xD2\xF4\xC0\xD6 --><ads><ad type='text' region='1' "
                                    "interval='1'" +
                                    gbkAttributes + ">" + item + "</ad></ads>"});
        }
        return v;
    }();
    return shapes;
}

void ReadShape(benchmark::State& AState) {
    const TAdShape& shape = Shapes()[static_cast<size_t>(AState.range(0))];
    const QByteArray bytes = QByteArray::fromStdString(shape.Text);
    for (auto _ : AState) {
        std::vector<TAdEntry> ads;
        QString sError;
        benchmark::DoNotOptimize(ReadAdXml(bytes, ads, sError));
    }
    AState.SetLabel(shape.Name);
    AState.counters["MB"] = static_cast<double>(shape.Text.size()) / 1e6;
}

// The module's opening, file read included, as the start makes it.
void OpenShape(benchmark::State& AState) {
    const TAdShape& shape = Shapes()[static_cast<size_t>(AState.range(0))];
    char folder[] = "/tmp/bench_ad_xml_XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        AState.SkipWithError("no scratch folder");
        return;
    }
    const std::string sFolder = folder;
    std::ofstream(sFolder + "/ad.xml", std::ios::binary) << shape.Text;
    TIdleTimers timers;
    for (auto _ : AState) {
        TAdMgmtModule module(sFolder + "/", nullptr, &timers);
        std::string sError;
        benchmark::DoNotOptimize(module.Open(sFolder, sError));
    }
    std::remove((sFolder + "/ad.xml").c_str());
    ::rmdir(folder);
    AState.SetLabel(shape.Name);
}

BENCHMARK(ReadShape)->DenseRange(0, 15)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenShape)->DenseRange(0, 15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
