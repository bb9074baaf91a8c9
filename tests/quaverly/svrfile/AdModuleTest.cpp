// The ad module on real labels, offscreen, with timers run by hand: reading
// "ad.xml", rotation, registrations, clicks and reloads.
#include "quaverly/svrfile/TAdMgmtModule.h"

#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "quaverly/svrfile/TAdControl.h"
#include "quaverly/svrfile/TAdXmlReader.h"
#include "support/TempDir.h"
#include "support/TestApplication.h"

namespace {

namespace fs = std::filesystem;

// Timers that fire only when the test says so.
class TFakeTimers : public TAdTimerSource {
public:
    // A timer that records what it is told and never runs by itself. It enters itself in its
    // owner's Live list when made and leaves it when destroyed, so the owner must outlive every
    // timer it hands out.
    class TFake : public TAdTimer {
    public:
        explicit TFake(TFakeTimers& AOwner) : m_Owner(AOwner) { m_Owner.Live.push_back(this); }
        ~TFake() override {
            // The find cannot miss, because the constructor put this pointer in and nothing else
            // in these tests takes it out. Erasing the end iterator would be undefined.
            m_Owner.Live.erase(std::find(m_Owner.Live.begin(), m_Owner.Live.end(), this));
        }
        void SetInterval(int64_t AMs) override { Interval = AMs; }
        void SetEnabled(bool AEnabled) override { Enabled = AEnabled; }
        // Acts as one expiry: a disabled timer, or one without a callback, does nothing. Interval
        // and Enabled are left alone here, so a change a test sees after firing came from the
        // callback.
        void Fire() {
            if (Enabled && OnTimer) OnTimer();
        }
        int64_t Interval = 0;
        bool Enabled = false;

    private:
        TFakeTimers& m_Owner;
    };
    std::unique_ptr<TAdTimer> CreateTimer() override { return std::make_unique<TFake>(*this); }
    // Non-owning pointers in order of creation. An empty list proves that the module has destroyed
    // its timers, not merely disabled them.
    std::vector<TFake*> Live;
};

// The downcast holds only for ads of a module built by MakeModule, which passes m_Timers as the
// timer source. An ad whose timer came from TQtAdTimerSource must not be given to it.
TFakeTimers::TFake* TimerOf(const TAdRecord& AAd) {
    return static_cast<TFakeTimers::TFake*>(AAd.Timer.get());
}

// A two-frame animated GIF of one pixel.
const char kAnimatedGif[] =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\x00\x00\x00\x00\xFF\x21\xFF\x0BNETSCAPE2."
    "0\x03\x01\x00\x00\x00"
    "\x21\xF9\x04\x00\x0A\x00\x00\x00\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00"
    "\x21\xF9\x04\x00\x0A\x00\x00\x00\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x4C\x01\x00"
    "\x3B";

// Gives each test its own folder, its own fake timers and its own list of opened links. Modules
// are locals of the test bodies, so they are destroyed before the members they point into.
class AdModuleTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, before any fixture exists, because Qt needs its application
    // object before the first QLabel or QPixmap is made.
    static void SetUpTestSuite() { qvtest::StartTestApplication("quaverly_svrfile_ad_test"); }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
        // folder.
        ASSERT_TRUE(m_Home.ok());
        fs::create_directories(m_Home / "ad");
    }
    void WriteAdXml(const std::string& AText) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement and a module may read it on the next line. Each write replaces the former
        // content, which the reload tests depend on.
        std::ofstream(m_Home / "ad/ad.xml", std::ios::binary) << AText;
    }
    // A picture of the given colour in the ad folder.
    void WritePicture(const std::string& AName, Qt::GlobalColor AColor) {
        QImage image(120, 60, QImage::Format_RGB32);
        image.fill(AColor);
        // The assertion returns from this helper only. The calling test is marked as failed but
        // carries on.
        ASSERT_TRUE(image.save(QString::fromStdString(m_Home / ("ad/" + AName)), "PNG"));
    }
    // Builds a module rooted at the temporary folder, with the two outside effects replaced:
    // opened links are collected in m_Opened instead of reaching a browser, and time passes only
    // through m_Timers.
    std::unique_ptr<TAdMgmtModule> MakeModule() {
        return std::make_unique<TAdMgmtModule>(
            m_Home.path() + "/", [this](const std::string& ALink) { m_Opened.push_back(ALink); },
            &m_Timers);
    }
    // Reports the module's reason on failure, and also returns the result so that a caller can
    // stop with ASSERT_TRUE before it indexes into Ads().
    bool Open(TAdMgmtModule& AModule) {
        std::string sError;
        bool bOk = AModule.Open(m_Home / "ad", sError);
        EXPECT_TRUE(bOk) << sError;
        return bOk;
    }

    qvtest::TempDir m_Home;
    TFakeTimers m_Timers;
    std::vector<std::string> m_Opened;
};

// Every row is read once for success or for its reason. The first row is then read again outside
// the loop, because each pass has its own vector and the details need one that survives.
TEST(AdXmlReader, FileTableReadsItsAdsAndItemsOrFailsWithAReason) {
    struct {
        const char* Name;
        const char* Xml;
        const char* Error;  // part of the reason; null: read
    } cases[] = {
        {"root name unchecked, others ignored",
         "<x><note/><ad type='picture' region='500' interval='2'><item display='a.gif' "
         "url='http://a/'/>"
         "<other/><item display='b' url='http://b/' interval='0'/></ad><ad type='flash' "
         "regionGroup='9' "
         "interval='-1'/><deeper><ad type='text'/></deeper></x>",
         nullptr},
        {"not well formed", "<x><ad type='text' region='1' interval='1'></x>", "1:"},
        {"empty", "", "1:"},
        {"no type", "<x><ad region='1' interval='1'/></x>", "\"type\""},
        {"no region", "<x><ad type='text' interval='1'/></x>", "\"region\""},
        {"no interval", "<x><ad type='text' region='1'/></x>", "\"interval\""},
        {"hex number", "<x><ad type='text' region='0x10' interval='1'/></x>", "\"region\""},
        {"too big", "<x><ad type='text' region='1' interval='4294967296'/></x>", "\"interval\""},
        {"item without url",
         "<x><ad type='text' region='1' interval='1'><item display='d'/></ad></x>", "\"url\""},
        {"bad item interval",
         "<x><ad type='text' region='1' interval='1'><item display='d' url='u' "
         "interval='5m'/></ad></x>",
         "\"interval\""},
    };
    for (const auto& c : cases) {
        std::vector<TAdEntry> ads;
        QString sError;
        bool bOk = ReadAdXml(QByteArray(c.Xml), ads, sError);
        if (c.Error == nullptr) {
            EXPECT_TRUE(bOk) << c.Name << ": " << sError.toStdString();
        } else {
            EXPECT_FALSE(bOk) << c.Name;
            // A failed read hands over nothing, even where the ad had all its own attributes and
            // only an item was bad, as in "item without url".
            EXPECT_TRUE(ads.empty()) << c.Name;
            EXPECT_NE(sError.toStdString().find(c.Error), std::string::npos)
                << c.Name << ": " << sError.toStdString();
        }
    }
    std::vector<TAdEntry> ads;
    QString sError;
    ASSERT_TRUE(ReadAdXml(QByteArray(cases[0].Xml), ads, sError));
    // Two, not three: the ad inside <deeper> is not a child of the root, so it is skipped, and its
    // missing region and interval are no error either.
    ASSERT_EQ(ads.size(), 2u);
    EXPECT_EQ(ads[0].Type, kAdPicture);
    EXPECT_FALSE(ads[0].IsGroup);
    EXPECT_EQ(ads[0].Region, 500);
    // The <other/> element between the two items is passed over without ending the list.
    ASSERT_EQ(ads[0].Items.size(), 2u);
    EXPECT_EQ(ads[0].Items[1].Link, "http://b/");
    // The item says interval='0', which reads as -1 and not as a time of zero.
    EXPECT_EQ(ads[0].Items[1].Interval, -1);
    EXPECT_EQ(ads[1].Type, kAdFlash);
    // This ad gave its region through regionGroup='9' instead of region, and that alone makes it a
    // group.
    EXPECT_TRUE(ads[1].IsGroup);
    EXPECT_EQ(ads[1].Region, 9);

    // The file's own encoding, GBK included.
    QByteArray gbk(
        "<?xml version=\"1.0\" encoding=\"GBK\"?><ads><ad type=\"text\" region=\"1\" "
        "interval=\"1\">"
        "<item display=\"\xD2\xF4\xC0\xD6\" url=\"http://m/\"/></ad></ads>");
    // The vector still holds the two ads read above. Finding the new item at index 0 shows that a
    // read replaces the content and does not append to it.
    ASSERT_TRUE(ReadAdXml(gbk, ads, sError)) << sError.toStdString();
    EXPECT_EQ(ads[0].Items[0].Display, QString::fromUtf8("音乐"));
}

// " a0='1' a1='1' ..."
std::string Attributes(int ACount) {
    std::string s;
    // The names differ because XML forbids an attribute to occur twice in a tag. Each starts with
    // a space, so the result can follow a tag name or another attribute directly.
    for (int i = 0; i < ACount; ++i) s += " a" + std::to_string(i) + "='1'";
    return s;
}

// An ad of its three attributes, then AExtra and ACount more, and one item.
std::string Ad(int ACount, const std::string& AExtra = std::string()) {
    // The three fixed attributes count towards the limit: Ad(61) has 64 and Ad(62) has 65.
    // Attributes in AExtra add to that, and AExtra must begin with a space of its own.
    return "<ad type='text' region='1' interval='1'" + AExtra + Attributes(ACount) +
           "><item display='d' url='u'/></ad>";
}

// AInner inside ALevels elements, each declaring a namespace when asked.
std::string Nested(int ALevels, const std::string& AInner, bool ANamespaces = false) {
    std::string s;
    // Each level declares a different prefix (p0, p1 and so on), so at the innermost element all
    // ALevels declarations are in scope together. With ALevels 0 the result is just AInner.
    for (int i = 0; i < ALevels; ++i)
        s += ANamespaces ? "<x xmlns:p" + std::to_string(i) + "='u'>" : std::string("<x>");
    s += AInner;
    for (int i = 0; i < ALevels; ++i) s += "</x>";
    return s;
}

// A file that reads as one ad, or with ARefusal non-null, is refused
// before it is read (the reason holds ARefusal).
void ExpectOneAdOrRefused(const char* AName, const QByteArray& AXml, const char* ARefusal) {
    std::vector<TAdEntry> ads;
    QString sError;
    bool bOk = ReadAdXml(AXml, ads, sError);
    if (ARefusal == nullptr) {
        EXPECT_TRUE(bOk) << AName << ": " << sError.toStdString();
        EXPECT_EQ(ads.size(), 1u) << AName;
    } else {
        EXPECT_FALSE(bOk) << AName;
        EXPECT_TRUE(ads.empty()) << AName;
        EXPECT_NE(sError.toStdString().find(ARefusal), std::string::npos)
            << AName << ": " << sError.toStdString();
        // This word separates a refusal by the checks from an error of the XML reader. Without it,
        // a file that happened to fail later, while being parsed, could pass for a refused one.
        EXPECT_NE(sError.toStdString().find("refused"), std::string::npos) << AName;
    }
}

QByteArray Utf16LE(const std::string& AText) {
    const QString s = QString::fromStdString(AText);
    // The byte-order mark for little-endian UTF-16. The units appended below are in the byte order
    // of the host, so mark and text agree only on a little-endian machine.
    QByteArray bytes("\xFF\xFE", 2);
    // size() counts 16-bit units, hence twice as many bytes.
    bytes.append(reinterpret_cast<const char*>(s.utf16()), s.size() * 2);
    return bytes;
}

// What the XML reader would take more than linear time over is refused
// before it reads it (it checks an element's attributes against each other,
// looks prefixes up through every declaration in scope, adds entities and
// declared attributes wherever they are used, slows with depth), seen in
// the file's own encoding; ad files as servers write them still read.
TEST(AdXmlReader, FileTheXmlReaderWouldTakeTheSquareOfItsSizeOverIsRefused) {
    auto bytes = [](const std::string& AText) { return QByteArray::fromStdString(AText); };
    // Most rows come in pairs around a limit. Ad(60) with one extra attribute makes 3 + 1 + 60 =
    // 64 and is read, while Ad(62) makes 65 and is refused. Levels include the <ads> element:
    // <ads> and 255 nested ones are 256, and <ads>, <ad> and 255 more are 257. The last row
    // appends a full kMaxAdFileBytes of spaces, harmless after the root element, so its size alone
    // can refuse it.
    struct {
        const char* Name;
        QByteArray Xml;
        const char* Refusal;  // part of the reason; null: read, with one ad
    } cases[] = {
        {"64 attributes", bytes("<ads>" + Ad(61) + "</ads>"), nullptr},
        {"65 attributes", bytes("<ads>" + Ad(62) + "</ads>"), "more than 64 attributes"},
        {"65 on an ignored element", bytes("<ads><note" + Attributes(65) + "/>" + Ad(0) + "</ads>"),
         "more than 64 attributes"},
        {"a '>' in a value hides no attribute", bytes("<ads>" + Ad(62, " q='>'") + "</ads>"),
         "more than 64 attributes"},
        {"'=' in values and text counts for nothing",
         bytes("<ads>" + Ad(60, " u=\"" + std::string(100, '=') + "\"") + std::string(100, '=') +
               "</ads>"),
         nullptr},
        {"65 in GBK", bytes("<?xml version='1.0' encoding='GBK'?><ads>" + Ad(62) + "</ads>"),
         "more than 64 attributes"},
        {"65 in UTF-16", Utf16LE("<ads>" + Ad(62) + "</ads>"), "more than 64 attributes"},
        {"UTF-16 with a declaration",
         Utf16LE("<?xml version='1.0' encoding='UTF-16'?><ads>" + Ad(3) + "</ads>"), nullptr},
        {"UTF-8 with a byte-order mark",
         bytes("\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?><ads>" + Ad(3) + "</ads>"),
         nullptr},
        {"a document type without declarations",
         bytes("<!DOCTYPE ads SYSTEM 'ads.dtd'><ads>" + Ad(0) + "</ads>"), nullptr},
        {"an entity",
         bytes("<!DOCTYPE ads [<!ENTITY e '&#60;x a&#61;\"1\"/&#62;'>]><ads>&e;" + Ad(0) +
               "</ads>"),
         "entity or attribute-list"},
        {"an attribute list",
         bytes("<!DOCTYPE ads [<!ATTLIST ad b CDATA 'x'>]><ads>" + Ad(0) + "</ads>"),
         "entity or attribute-list"},
        {"64 namespace declarations", bytes("<ads>" + Ad(0) + Nested(64, "", true) + "</ads>"),
         nullptr},
        {"65 namespace declarations", bytes("<ads>" + Ad(0) + Nested(65, "", true) + "</ads>"),
         "more than 64 namespace"},
        {"256 levels", bytes("<ads>" + Ad(0) + Nested(255, "") + "</ads>"), nullptr},
        {"257 levels", bytes("<ads>" + Ad(0) + Nested(256, "") + "</ads>"), "nested more than 256"},
        {"257 levels inside an ad",
         bytes("<ads><ad type='text' region='1' interval='1'>" + Nested(255, "") + "</ad></ads>"),
         "nested more than 256"},
        {"over 1 MiB", bytes("<ads>" + Ad(0) + "</ads>") + QByteArray(kMaxAdFileBytes, ' '),
         "larger than 1048576 bytes"},
    };
    for (const auto& c : cases) ExpectOneAdOrRefused(c.Name, c.Xml, c.Refusal);
}

// Comments, CDATA, processing instructions and attribute values are no
// markup: what they hold refuses nothing, and hides no tag either.
TEST(AdXmlReader, OnlyElementTagsCountTowardsTheLimits) {
    // Seventy is more than the 64 allowed, so a check that simply counted '=' signs would refuse
    // this.
    const std::string sBanner = "<!-- " + std::string(70, '=') + " -->";
    std::string sCdata = "<![CDATA[";
    // The bare '&' would be an error in ordinary text. Inside CDATA it is plain data, so the file
    // is still well formed.
    for (int i = 0; i < 70; ++i) sCdata += "a=1&";
    sCdata += "]]>";
    // One single attribute whose value looks like 65 namespace declarations. With it Ad(0) has
    // four attributes and declares no namespace.
    std::string sXmlnsValue = " note='";
    for (int i = 0; i < 65; ++i) sXmlnsValue += "xmlns:p" + std::to_string(i) + "=u ";
    sXmlnsValue += "'";
    // In the last row the 64 nested levels are allowed by themselves. The inner <y> adds the 65th
    // declaration, written with spaces around its '=', so the row is refused only if that form is
    // counted.
    const struct {
        const char* Name;
        std::string Xml;
        const char* Refusal;  // part of the reason; null: read, with one ad
    } cases[] = {
        {"a banner of '=' in a comment", sBanner + "<ads>" + sBanner + Ad(0) + "</ads>", nullptr},
        {"'=' in CDATA", "<ads>" + Ad(0) + "<x>" + sCdata + "</x></ads>", nullptr},
        {"a declaration's name in a comment", "<!-- <!ENTITY e 'x'> --><ads>" + Ad(0) + "</ads>",
         nullptr},
        {"'=' in a processing instruction",
         "<?note " + std::string(70, '=') + "?><ads>" + Ad(0) + "</ads>", nullptr},
        {"'xmlns' in a value", "<ads>" + Ad(0, sXmlnsValue) + "</ads>", nullptr},
        {"a '>' in a comment hides no tag", "<ads><!-- > -->" + Ad(62) + "</ads>",
         "more than 64 attributes"},
        {"a quote in text hides no tag", "<ads>'" + Ad(62) + "'</ads>", "more than 64 attributes"},
        {"spaces around '=' hide no namespace",
         "<ads>" + Ad(0) + Nested(64, "<y xmlns:q = 'u'/>", true) + "</ads>",
         "more than 64 namespace"},
    };
    for (const auto& c : cases)
        ExpectOneAdOrRefused(c.Name, QByteArray::fromStdString(c.Xml), c.Refusal);
}

// The XML reader never sees a byte the checks have not: a file whose text
// they cannot know is refused, where the reader would have read it its own
// way (a declaration too long to look into, naming GBK, over GBK bytes).
TEST(AdXmlReader, AFileWhoseTextCannotBeCheckedIsRefused) {
    // Makes a declaration of exactly AChars characters by padding with spaces before the closing
    // "?>". For GBK and 1024 that is 34 characters of text, 988 spaces and 2 to close. AChars must
    // be at least the unpadded length, or the unsigned subtraction wraps.
    auto declared = [](const char* AEncoding, size_t AChars) {
        std::string s = std::string("<?xml version='1.0' encoding='") + AEncoding + "'";
        return s + std::string(AChars - s.size() - 2, ' ') + "?>";
    };
    // Valid GBK but not valid UTF-8, since 0xF4 cannot continue the sequence that 0xD2 begins. The
    // same comment therefore passes under one encoding and must be refused under the other.
    const std::string sGbkComment = "<!-- \xD2\xF4\xC0\xD6 -->";
    // The limit of 1024 is inclusive and depends on length alone, so the 1,100-character row is
    // refused over plain ASCII too. The unclosed declaration is short but has no "?>", and gets
    // the same reason. The last row names no encoding and is held to UTF-8.
    const struct {
        const char* Name;
        std::string Xml;
        const char* Refusal;  // part of the reason; null: read, with one ad
    } cases[] = {
        {"a declaration of 1,100 characters over GBK",
         declared("GBK", 1100) + sGbkComment + "<ads>" + Ad(62) + "</ads>",
         "declaration longer than 1024"},
        {"a declaration of 1,100 characters over ASCII",
         declared("UTF-8", 1100) + "<ads>" + Ad(0) + "</ads>", "declaration longer than 1024"},
        {"a declaration of 1,024 characters",
         declared("GBK", 1024) + sGbkComment + "<ads>" + Ad(0) + "</ads>", nullptr},
        {"65 attributes behind a declaration of 1,024 characters",
         declared("GBK", 1024) + sGbkComment + "<ads>" + Ad(62) + "</ads>",
         "more than 64 attributes"},
        {"an unclosed declaration", "<?xml version='1.0' <ads>" + Ad(0) + "</ads>",
         "declaration longer than 1024"},
        {"an encoding not known", declared("x-none", 60) + "<ads>" + Ad(0) + "</ads>",
         "encoding not known: x-none"},
        {"bytes not of the named encoding",
         declared("UTF-8", 60) + sGbkComment + "<ads>" + Ad(0) + "</ads>", "not UTF-8"},
        {"bytes not of the guessed encoding", sGbkComment + "<ads>" + Ad(0) + "</ads>",
         "not UTF-8"},
    };
    for (const auto& c : cases)
        ExpectOneAdOrRefused(c.Name, QByteArray::fromStdString(c.Xml), c.Refusal);
}

TEST_F(AdModuleTest, ItemsRotateEachForItsOwnTimeOrTheAds) {
    WriteAdXml(
        "<ads><ad type='text' region='3' interval='2'>"
        "<item display='one &lt;b&gt;' url='http://one/'/>"
        "<item display='two' url='http://two/' interval='5'/>"
        "<item display='three' url='http://three/'/></ad>"
        "<ad type='Picture' region='4' interval='-1'><item display='capital' "
        "url='http://cap/'/></ad></ads>");
    QLabel text, capital;
    auto pModule = MakeModule();
    pModule->RegisterControl(kAdText, 3, &text);
    pModule->RegisterControl(kAdText, 4, &capital);
    ASSERT_TRUE(Open(*pModule));
    ASSERT_EQ(pModule->Ads().size(), 2u);
    const TAdRecord& ad = *pModule->Ads()[0];
    // Intervals in the file are minutes. "one" and "three" have none and take the ad's 2, which is
    // 120000 ms; "two" has its own 5, which is 300000 ms. The fourth step shows the list starting
    // over.
    struct {
        const char* Shown;
        int64_t Ms;
    } steps[] = {{"one", 120000}, {"two", 300000}, {"three", 120000}, {"one", 120000}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.Shown);
        EXPECT_NE(text.text().indexOf(QLatin1String(step.Shown)), -1) << text.text().toStdString();
        EXPECT_EQ(TimerOf(ad)->Interval, step.Ms);
        EXPECT_TRUE(TimerOf(ad)->Enabled);
        TimerOf(ad)->Fire();
    }
    // The text is shown as text, never as markup.
    TimerOf(ad)->Fire();
    // The loop fired after its last check too, leaving "two" on show. The firing before this one
    // brought "three", and this one brings back "one", whose text holds the markup.
    TimerOf(ad)->Fire();
    EXPECT_NE(text.text().indexOf(QLatin1String("one &lt;b&gt;</a>")), -1)
        << text.text().toStdString();
    // If the label opened links itself, Qt would start a browser and the module would not be told
    // of the click. Emitting linkActivated by hand stands for that click.
    EXPECT_FALSE(text.openExternalLinks());
    emit text.linkActivated(QStringLiteral("http://one/"));
    EXPECT_EQ(m_Opened, (std::vector<std::string>{"http://one/"}));

    // "Picture" with a capital is a text ad, here without any display time.
    EXPECT_NE(capital.text().indexOf(QLatin1String("capital")), -1);
    // Neither the ad nor its item gives a usable time, so the timer gets the fallback of
    // 4,800,000,000 ms, or 80,000 minutes. That does not fit in 32 bits, which is why intervals
    // are int64_t.
    EXPECT_EQ(TimerOf(*pModule->Ads()[1])->Interval, TAdRecord::kNoIntervalMs);
    EXPECT_EQ(TAdRecord::kNoIntervalMs, 4800000000LL);
}

TEST_F(AdModuleTest, PicturesShowOnTheirRegionsLabelAndClicksOpenTheItemOnShow) {
    WritePicture("red.png", Qt::red);
    // The length is passed explicitly because the picture contains zero bytes, at which a string
    // write would stop. The 1 taken off is the literal's own terminator.
    std::ofstream(m_Home / "ad/anim.gif", std::ios::binary)
        .write(kAnimatedGif, sizeof kAnimatedGif - 1);
    // The PNG names are relative to the module's root folder and use a backslash, while the GIF is
    // given by its absolute path. Both forms have to be found.
    WriteAdXml(
        "<ads><ad type='picture' region='500' interval='2'>"
        "<item display='ad\\red.png' url='http://red/'/>"
        "<item display='ad\\missing.png' url='http://missing/'/>"
        "<item display='" +
        m_Home.path() +
        "/ad/anim.gif' url='http://anim/'/></ad>"
        "<ad type='picture' region='7' interval='2'><item display='ad\\red.png' "
        "url='http://seven/'/></ad>"
        "<ad type='picture' region='8' interval='2'/></ads>");
    // The labels are declared before the module so that they outlive it: on its destruction the
    // module still clears the label it shows on.
    QLabel first, second;
    auto pModule = MakeModule();
    pModule->RegisterPictureControl(&first, 500);
    pModule->RegisterPictureControl(&second, 500);  // replaces the first
    EXPECT_EQ(pModule->FindControl(kAdPicture, 500), 0);
    TAdControl* pControl = pModule->Control(0);
    // A click before anything is shown does nothing.
    pControl->Click();
    EXPECT_TRUE(m_Opened.empty());

    ASSERT_TRUE(Open(*pModule));
    // The label that was replaced gets nothing, not even the first picture.
    EXPECT_TRUE(first.pixmap().isNull());
    ASSERT_FALSE(second.pixmap().isNull());
    EXPECT_EQ(second.pixmap().toImage().pixelColor(0, 0), QColor(Qt::red));
    // The cache key identifies a pixmap's content, so an equal key later means that the picture
    // was not set anew.
    const qint64 nShown = second.pixmap().cacheKey();
    pControl->Click();
    const TAdRecord& ad = *pModule->Ads()[0];
    TimerOf(ad)->Fire();
    // A missing file leaves the picture as it was.
    EXPECT_EQ(second.pixmap().cacheKey(), nShown);
    // The missing file does not stop the rotation: this firing moves on to the third item.
    TimerOf(ad)->Fire();
    // An animated picture is shown through a QMovie and not as a pixmap.
    EXPECT_NE(second.movie(), nullptr);
    pControl->Click();
    EXPECT_EQ(m_Opened, (std::vector<std::string>{"http://red/", "http://anim/"}));

    // Region 7 has no label and the empty ad nothing to show: neither starts.
    for (size_t i : {1u, 2u}) {
        EXPECT_FALSE(TimerOf(*pModule->Ads()[i])->Enabled) << i;
        EXPECT_EQ(pModule->Ads()[i]->CurrentIndex, -1) << i;
    }
    // With CurrentIndex at -1 there is no item to take a link from, so the click must be ignored
    // and the count stays at two.
    pModule->Ads()[1]->OnPictureClick();
    EXPECT_EQ(m_Opened.size(), 2u);

    pModule.reset();
    EXPECT_EQ(second.movie(), nullptr);
    EXPECT_TRUE(second.pixmap().isNull());
    EXPECT_TRUE(m_Timers.Live.empty());
}

TEST_F(AdModuleTest, ANewPackageReloadsAndAnUnreadableFileLeavesNoAdRunning) {
    WriteAdXml(
        "<ads><ad type='text' region='1' interval='2'><item display='old' "
        "url='http://old/'/></ad></ads>");
    QLabel label;
    auto pModule = MakeModule();
    pModule->RegisterControl(kAdText, 1, &label);
    ASSERT_TRUE(Open(*pModule));
    EXPECT_NE(label.text().indexOf(QLatin1String("old")), -1);

    WriteAdXml(
        "<ads><ad type='text' region='1' interval='3'><item display='new' "
        "url='http://new/'/></ad></ads>");
    std::string sError;
    // Reload is given no folder and reads again from the one passed to Open.
    ASSERT_TRUE(pModule->Reload(sError)) << sError;
    EXPECT_NE(label.text().indexOf(QLatin1String("new")), -1);
    // The old ad's timer must be gone and not just stopped, so only the new one is left, with 3
    // minutes or 180000 ms.
    ASSERT_EQ(m_Timers.Live.size(), 1u);
    EXPECT_EQ(m_Timers.Live[0]->Interval, 180000);

    WriteAdXml("<ads><ad type='text' region='1' interval='3'><item display='broken'</ads>");
    EXPECT_FALSE(pModule->Reload(sError));
    EXPECT_NE(sError.find("ad.xml:"), std::string::npos) << sError;
    // The ads of the last good file are not kept when its successor cannot be read: they go
    // together with their timers, and the label is emptied.
    EXPECT_TRUE(pModule->Ads().empty());
    EXPECT_TRUE(m_Timers.Live.empty());
    EXPECT_TRUE(label.text().isEmpty());

    // The same file at start-up: no ad runs.
    auto pOther = MakeModule();
    pOther->RegisterControl(kAdText, 1, &label);
    std::string sOpenError;
    EXPECT_FALSE(pOther->Open(m_Home / "ad", sOpenError));
    EXPECT_FALSE(sOpenError.empty());
    EXPECT_TRUE(pOther->Ads().empty());

    // Without a file nothing is loaded and nothing fails.
    fs::remove(m_Home / "ad/ad.xml");
    EXPECT_TRUE(pOther->Reload(sOpenError));
    auto pEmpty = MakeModule();
    EXPECT_TRUE(pEmpty->Open(m_Home / "ad", sOpenError));
    EXPECT_TRUE(pEmpty->Ads().empty());
}

// A refused file starts no ad, and says why; one past the limit is read no
// further than that, and one whose text cannot be checked not at all.
TEST_F(AdModuleTest, ARefusedFileStartsNoAdAndSaysWhy) {
    QLabel label;
    auto pModule = MakeModule();
    pModule->RegisterControl(kAdText, 1, &label);
    // One module opens all three in turn, so a refusal must also leave it fit for the next Open.
    // The texts have 65 attributes, a size of more than twice the limit, and a declaration of 34 +
    // 1100 + 2 = 1136 characters.
    for (const std::string& text :
         {"<ads>" + Ad(62) + "</ads>",
          "<ads>" + Ad(0) + std::string(2 * kMaxAdFileBytes, ' ') + "</ads>",
          "<?xml version='1.0' encoding='GBK'" + std::string(1100, ' ') +
              "?><!-- \xD2\xF4 --><ads>" + Ad(62) + "</ads>"}) {
        WriteAdXml(text);
        std::string sError;
        EXPECT_FALSE(pModule->Open(m_Home / "ad", sError));
        EXPECT_NE(sError.find("ad.xml:"), std::string::npos) << sError;
        EXPECT_NE(sError.find("refused"), std::string::npos) << sError;
        EXPECT_TRUE(pModule->Ads().empty());
        EXPECT_TRUE(m_Timers.Live.empty());
        EXPECT_TRUE(label.text().isEmpty());
    }
}

TEST_F(AdModuleTest, NoDisplayTimeIsWaitedOutInStepsThatNeverWrap) {
    TQtAdTimerSource source;
    std::unique_ptr<TAdTimer> pTimer = source.CreateTimer();
    // The real Qt timer, not the fake one. The cast gives access to Step, which stands for one
    // expiry of the underlying timer, so that the test need not wait for weeks.
    auto* pQt = static_cast<TQtAdTimer*>(pTimer.get());
    int nFired = 0;
    pTimer->OnTimer = [&] { ++nFired; };
    pTimer->SetInterval(TAdRecord::kNoIntervalMs);
    // Setting an interval on a disabled timer only stores it; nothing is armed until SetEnabled.
    EXPECT_EQ(pQt->ArmedInterval(), 0);
    pTimer->SetEnabled(true);
    // 4,800,000,000 ms: two full steps of INT_MAX, then the rest.
    const int64_t nRest = TAdRecord::kNoIntervalMs - 2LL * INT_MAX;
    // The rest is 4,800,000,000 - 2 * 2,147,483,647 = 505,032,706 ms. A plain conversion to int
    // would wrap and wait only about that long in all. The fourth entry is what gets armed after
    // firing, when the whole time starts over.
    const int steps[] = {INT_MAX, INT_MAX, static_cast<int>(nRest), INT_MAX};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pQt->ArmedInterval(), steps[i]) << i;
        // The callback must stay silent through the partial steps and run only once the last one
        // has ended.
        EXPECT_EQ(nFired, 0);
        pQt->Step();
    }
    EXPECT_EQ(nFired, 1);
    EXPECT_EQ(pQt->ArmedInterval(), steps[3]);
    // A new interval on a running timer takes effect at once and drops what was left of the old
    // wait.
    pTimer->SetInterval(120000);
    EXPECT_EQ(pQt->ArmedInterval(), 120000);
    pTimer->SetEnabled(false);
    EXPECT_EQ(pQt->ArmedInterval(), 0);
}

}  // namespace
