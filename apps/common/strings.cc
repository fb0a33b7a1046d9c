#include "apps/common/strings.h"

#include <QCoreApplication>
#include <QDir>
#include <QTranslator>

#include <cstdlib>

namespace portvane::apps {

namespace {

struct Text {
  int id;
  const char* german;
};

#define T(text) QT_TRANSLATE_NOOP("portvane", text)

// The German string table. Identifiers below 1000 are strings, 101 to 183
// dialog titles, 1024 up control texts, from kOwnTexts up our own texts.
constexpr Text kTexts[] = {
    // Dialog titles (pages of the sheet, the COM number and port dialogs).
    {101, T("Inventar")},
    {103, T("Timing")},
    {104, T("Optionen")},
    {105, T("Optionen (2)")},
    {106, T("Info")},
    {107, T("COM%d:")},
    {108, T("%s: Mit Lanbox verbinden")},
    {109, T("%s: Modem-Eigenschaften")},
    {110, T("%s: Soft-Link, passiver Endpunkt")},
    {111, T("%s: Soft-Link, aktiver Endpunkt")},
    {183, T("Status")},
    // Strings.
    {258, T("Orvane Portvane")},
    {261, T("Konfigurationsdateien")},
    {262, T("Mi&nimieren")},
    {263, T("&Wiederherstellen")},
    {264, T("Typ")},
    {265, T("Name")},
    {266, T("IP-Adresse")},
    {267, T("Port")},
    {268, T("TLS-Port")},
    {269, T("Beschreibung")},
    {276, T("deaktiviert (NICHT empfohlen)")},
    {277, T("in regelmäßigem Zeitabstand")},
    {278, T("bei Bedarf")},
    {280, T("schnellstmöglich abschließen")},
    {281, T("verzögern gemäß Baudrate")},
    {282, T("serielle Zeichenausgabe verfolgen")},
    {284, T("nichts tun")},
    {285, T("alte Port-Parameter wiederherstellen")},
    {286, T("Handshake-Signale auf \"Stopp\"")},
    {288, T("ansammeln")},
    {289, T("zurückweisen")},
    {290, T("wegwerfen")},
    {292, T("elegant")},
    {293, T("mittel")},
    {294, T("robust")},
    {320, T("Konfigurationsdaten werden verarbeitet")},
    {321, T("Verarbeitung abgeschlossen")},
    {322, T("Verarbeitung der Konfigurationsdaten fehlgeschlagen")},
    {323, T("Abweichende Konfigurationsdaten")},
    {324, T("Konflikt mit reservierter Portnummer")},
    {327, T("Datei-Eigenschaften anzeigen...")},
    {328, T("Installation beschädigt")},
    {329, T("Was Sie tun können")},
    {330, T("Neustart der Kerntreiber fehlgeschlagen, Fehler %d")},
    {331, T("[keine Fehlerbeschreibung verfügbar]")},
    {332, T("Fehlerbeschreibung")},
    {360, T("Die Kerntreiber werden derzeit neu gestartet, das geht normalerweise sehr schnell. Falls "
            "nicht, sind noch offene COM-Ports die wahrscheinlichste Ursache.")},
    {361, T("Ihre geänderten Konfigurationsdaten wurden erfolgreich aktiviert.")},
    {362, T("Die Konfigurationsdaten stimmen nicht mit den im System vorhandenen Ports überein.")},
    {364, T("Die Konfigurationsdaten enthalten Ports, die auf Systemebene nicht vorhanden "
            "sind.\n\nEine mögliche Erklärung wäre, dass jemand diese Ports mit Hilfe des "
            "Gerätemanagers gelöscht hat, anstatt über das Konfigurationsprogramm der Portvane.")},
    {365, T("\n\nStarten Sie Portlens, wenn Sie wissen wollen, worin genau die Unterschiede "
            "bestehen. Oder klicken Sie erneut auf \"Übernehmen\", um die Abweichungen einfach "
            "korrigieren zu lassen.")},
    {366, T("Schließen Sie alle Anwendungen, die noch COM-Ports geöffnet halten. Im Zweifelsfall "
            "kann das Portlens-Tool helfen, die betreffenden Programme zu identifizieren.\n\nWenn "
            "auch das nicht hilft, starten Sie Windows neu.")},
    {368, T("Überprüfen Sie das Systemprotokoll in der Ereignisanzeige. Hier sollte sich ein "
            "Hinweis auf die Fehlerursache finden lassen.\n\nMöglicherweise ist es ein Problem, das "
            "sich durch Neuinstallation der Portvane oder durch Windows-Neustart beheben lässt.")},
    {371, T("\n\nFalls Sie Administratorrechte haben, können Sie einen Reparaturversuch "
            "unternehmen. Wollen Sie?")},
    {400, T("Ihre Konfigurationsdaten können derzeit nicht aktiviert werden, da noch COM-Ports "
            "offen sind.")},
    {401, T("Beim Versuch, die Kerntreiber neu zu starten, ist ein Fehler aufgetreten.")},
    {402, T("Konfigurationsdaten gespeichert. Der Hintergrunddienst, der die Daten "
            "weiterverabeitet, wird derzeit anscheinend aber nicht ausgeführt.")},
    {403, T("Änderungen gespeichert, können derzeit aber nicht aktiviert werden, da die "
            "Verarbeitung der letzten Änderungen noch nicht abgeschlossen ist. Versuchen Sie es "
            "bitte später noch einmal.")},
    {404, T("Interner Fehler (unerwartete Antwort vom Hintergrunddienst)")},
    {405, T("Geänderte Konfigurationsdaten speichern?")},
    {406, T("Ein Port namens COM%d ist zur Zeit nicht im System vorhanden, aber in der Datenbank "
            "des Gerätemanagers ist diese Nummer als reserviert gekennzeichnet.\n\nWollen Sie die "
            "vorhandene Reservierung überschreiben?")},
    {407, T("Bei der Installation der Ports sind Fehler aufgetreten. Eine typische Ursache wäre, "
            "insbesondere unter Windows XP, dass der Treiber (der nicht WHQL-zertifiziert ist) "
            "abgelehnt wurde.\n\nKlicken Sie ggf. auf \"Übernehmen\", um es erneut zu versuchen.")},
    {440, T("Der von Ihnen ausgewählte Name COM%d ist bereits einem anderen Gerät "
            "zugewiesen:\n\n    %s\n\nist berechtigt, diese Portnummer zu verwenden. Dieses Gerät "
            "ist lediglich zur Zeit nicht an den Computer angeschlossen.\n\nFalls es sich hierbei "
            "um Hardware handeln sollte, die Sie auch in Zukunft nicht mehr verwenden wollen, wäre "
            "es evtl. sinnvoll, diesen Port zu deinstallieren, z. B. mit Hilfe des Portlens-Tools. "
            "Möchten Sie das jetzt versuchen?")},
    {441, T("Speichern der Konfigurationsdaten fehlgeschlagen!")},
    {442, T("Ein Kerntreiber der Portvane, der normalerweise installiert sein sollte, fehlt.")},
    {443, T("Die normalerweise installierten Kerntreiber der Portvane fehlen.")},
    {640, T("Ein zusätzlicher COM-Anschluß kann nicht mehr eingerichtet werden.\n\nEs werden "
            "maximal %d COM-Anschlüsse unterstützt. ")},
    {646, T("Sie haben die regelmäßigen Statusabfragen deaktiviert. Davon raten wir ab. Manche "
            "Anwendungsprogramme, die virtuelle COM-Ports normalerweise problemlos verwenden "
            "können, werden jetzt möglicherweise Kommunikationsprobleme bekommen.\n\nDiese Warnung "
            "erhalten Sie nur einmal, d. h. die Option wird auch dann übernommen, wenn Sie sie "
            "jetzt nicht mehr korrigieren.")},
    {647, T("Ein geänderter Wert (%s) liegt außerhalb des empfohlenen Bereiches (%ld - "
            "%ld).\n\nDiese Warnung erhalten Sie nur einmal, d. h. der Wert wird auch dann "
            "übernommen, wenn Sie ihn jetzt nicht mehr korrigieren.")},
    {648, T("vergeben")},
    {649, T("extern vergeben")},
    {650, T("reserviert")},
    // Inventory page.
    {1024, T("Installierte virtuelle COM-Po&rts:")},
    {1025, T("&Lanbox")},
    {1026, T("LAN-&Modem")},
    {1027, T("&Soft-Link, aktiv")},
    {1028, T("Soft-Link, &passiv")},
    {1029, T("&Löschen")},
    {1030, T("&Einstellungen...")},
    {1031, T("&Nummerierung...")},
    {1032, T("Ö&ffnen...")},
    {1033, T("Speichern &unter...")},
    {1170, T("Portlens-&Tool")},
    {1169, T("&nächste unbenutzte Nummer")},
    // Port dialogs.
    {1040, T("IP-Ad&resse/Hostname:")},
    {1041, T("TCP-&Port:")},
    {1053, T("&Beschreibung (optional):")},
    {1056, T("kann Anrufe a&nnehmen")},
    {1057, T("&unverschlüsselt auf TCP-Port")},
    {1058, T("TL&S-Verbindungen auf Port")},
    {1064, T("IP-A&dresse/Hostname:")},
    {1065, T("TCP-Po&rt:")},
    {1201, T("&Verschlüsselung verwenden (SSL/TLS)")},
    // Timing page.
    {1088, T("Verbindungs&aufbau max.")},
    {1089, T("erweiterte Wartezeit bei \"&belegt\":")},
    {1090, T("Statusab&frage alle...")},
    {1091, T("&Watchdog-Timer:")},
    {1092, T("Handshake-Timeout beim Sch&ließen:")},
    {1093, T("S&tandardprofil:")},
    // Options page.
    {1164, T("Port öffnen, auch wenn der Lanbox &nicht erreichbar ist")},
    {1104, T("Port&status abfragen")},
    {1105, T("Schreib&vorgänge")},
    {1106, T("bei Verbindungs&ende")},
    {1163, T("&PURGE_TXCLEAR implementieren")},
    {kGroupLinkFailures, T("Bei Verbindungsstörungen...")},
    {1110, T("neue Sende&daten")},
    {1111, T("Standardprofi&l:")},
    // Options (2) page.
    {1121, T("beim Senden &Baudrate beachten")},
    {1122, T("Empfangsdaten bei geschlossenem Port &wegwerfen")},
    {1076, T("&reduzierte Protokollierung")},
    {1181, T("&verzögerter Start")},
    {1084, T("&Ereignisanzeige")},
    {1123, T("S&tandard")},
    // Our own texts.
    {kButtonOk, T("OK")},
    {kButtonCancel, T("Abbrechen")},
    {kButtonApply, T("Ü&bernehmen")},
    {kButtonHelp, T("Hilfe")},
    {kMenuDelete, T("&Löschen")},
    {kMenuRenumber, T("&Nummerierung")},
    {kMenuSettings, T("&Einstellungen")},
    {kUnitMs, T("ms")},
    {kUnitS, T("s")},
    {kDebugMask, T("Debug-Maske:")},
    {kSetupCommand, T("Die Reparatur braucht Administratorrechte, die hier nicht angefordert "
                      "werden können. Führen Sie als root aus:\n\n    %1")},
    {kPortlensMissing, T("Das Portlens-Tool ist auf diesem Computer nicht installiert.")},
    {kImportFailed, T("Die Datei \"%1\" kann nicht gelesen werden.")},
    {kIniDamaged, T("Die Konfigurationsdatei \"%1\" ist vorhanden, kann aber nicht gelesen "
                    "werden. Angezeigt werden die Ports aus der Registry; \"Übernehmen\" schreibt "
                    "die Datei neu.")},
    {kEventViewerTitle, T("Ereignisanzeige - System")},
    {kEventViewerFailed, T("Das Programm \"%1\" kann nicht gestartet werden.")},
    {kFileProperties, T("Eigenschaften von %1")},
    {kFileDetails, T("Datei: %1\nGröße: %2 Byte\nGeändert: %3\nVersion: %4")},
    {kProfileNone, T("(keines)")},
    {kInfoTool, T("Konfigurationsprogramm (portdesk)")},
    {kInfoLanbox, T("Lanbox-Treiber (vanelink)")},
    {kInfoModem, T("LAN-Modem-Treiber (vanedial)")},
    {kListenEnabledShort, T("aktiv")},
    {kSystemErrorText, T("Error 0x%1")},
};

// Context help, keyed by the control's identifier.
constexpr Text kHelp[] = {
    {1024, T("Die virtuellen COM-Ports dieser Konfiguration. Doppelklick oder Leertaste öffnet die "
             "Einstellungen, Entf löscht den Port, die rechte Maustaste zeigt ein Menü. Ein Klick "
             "auf eine Spaltenüberschrift sortiert, ein zweiter kehrt die Reihenfolge um.")},
    {1025, T("Fügt einen Port hinzu, der mit einem seriellen Anschluss eines Lanbox im Netzwerk "
             "verbunden ist.")},
    {1026, T("Fügt einen Port mit einem virtuellen LAN-Modem hinzu: Anrufe sind "
             "TCP-Verbindungen zu anderen LAN-Modems.")},
    {1027, T("Fügt das aktive Ende eines Soft-Links hinzu; es verbindet sich mit einem passiven "
             "Ende auf diesem oder einem anderen Computer.")},
    {1028, T("Fügt das passive Ende eines Soft-Links hinzu; es wartet auf TCP-Ports auf das aktive "
             "Ende.")},
    {1029, T("Löscht den ausgewählten Port. Wirksam erst mit \"Übernehmen\" oder \"OK\".")},
    {1030, T("Öffnet die Einstellungen des ausgewählten Ports.")},
    {1031, T("Gibt dem ausgewählten Port eine andere COM-Nummer.")},
    {1032, T("Lädt eine gespeicherte Konfiguration aus einer Datei. Sie ersetzt die Ports dieser "
             "Liste, sobald Sie sie übernehmen.")},
    {1033, T("Speichert die angezeigte Konfiguration in einer Datei, zum Beispiel als Sicherung "
             "oder für einen anderen Computer.")},
    {1170, T("Startet Portlens, das alle COM-Ports des Computers zeigt und Konflikte bereinigt.")},
    {1166, T("Die neue COM-Nummer des Ports. Größere Nummern als die Datenbank des Systems "
             "kennt, werden auf die größte zulässige gesetzt.")},
    {1167, T("Zeigt, ob die Nummer schon verwendet wird: von einem anderen Port dieser "
             "Konfiguration, von einem fremden Gerät oder als Reservierung.")},
    {1169, T("Sucht ab der aktuellen Nummer aufwärts die nächste Nummer, die weder vergeben noch "
             "reserviert ist. Ein Signalton zeigt, dass es keine mehr gibt.")},
    {1040, T("IP-Adresse oder Hostname des Lanbox; 0.0.0.0, wenn das Ziel erst später "
             "zugewiesen wird.")},
    {1041, T("Der TCP-Datenport des seriellen Anschlusses am Lanbox: 8000 für Anschluss A, 8100 "
             "für B usw.")},
    {1053, T("Ein freier Text, der in der Portliste angezeigt wird.")},
    {1056, T("Wenn aktiviert, nimmt das Modem ankommende Verbindungen an.")},
    {1057, T("TCP-Port für unverschlüsselte ankommende Verbindungen.")},
    {1058, T("TCP-Port für ankommende TLS-Verbindungen.")},
    {1064, T("Adresse oder Hostname des passiven Endes.")},
    {1065, T("TCP-Port des passiven Endes.")},
    {1201, T("Verbindet sich mit dem TLS-Port des passiven Endes.")},
    {1088, T("Längste Wartezeit auf den Verbindungsaufbau zum Lanbox, in Millisekunden. "
             "Empfohlen: 2000 bis 5000.")},
    {1089, T("So lange wird gewartet, wenn der Lanbox meldet, dass er belegt ist, in Sekunden. "
             "Empfohlen: 1 bis 60.")},
    {1090, T("Abstand der Statusabfragen an den Lanbox, in Millisekunden. Empfohlen: 100 bis "
             "2000.")},
    {1091, T("Bleibt der Lanbox so lange (in Sekunden) eine Antwort schuldig, gilt die Verbindung "
             "als gestört. Empfohlen: 5 bis 30.")},
    {1092, T("So lange (in Sekunden) werden beim Schließen noch nicht gesendete Daten "
             "ausgegeben. Empfohlen: 1 bis 10.")},
    {1093, T("Setzt alle Zeiten auf ein bewährtes Profil. Angezeigt wird das Profil, zu dem die "
             "Werte passen.")},
    {1095, T("Nur für die Fehlersuche; wird hier weder angezeigt noch geändert.")},
    {1120, T("Nur für die Fehlersuche; wird hier weder angezeigt noch geändert.")},
    {1164, T("Der Port lässt sich öffnen, auch wenn der Lanbox gerade nicht erreichbar ist; die "
             "Verbindung wird dann im Hintergrund aufgebaut.")},
    {1104, T("Wie oft der Zustand der seriellen Leitungen am Lanbox abgefragt wird. Regelmäßige "
             "Abfragen werden empfohlen.")},
    {1105, T("Wann ein Schreibvorgang als abgeschlossen gilt: sofort, nach der Zeit, die die "
             "Baudrate braucht, oder wenn der Lanbox die Ausgabe gemeldet hat.")},
    {1106, T("Was beim Ende einer Verbindung mit den Einstellungen des seriellen Anschlusses am "
             "Lanbox geschieht.")},
    {1163, T("Bricht beim Löschen des Sendepuffers auch die Ausgabe im Lanbox ab.")},
    {1110, T("Was mit neuen Sendedaten geschieht, solange die Verbindung gestört ist.")},
    {1111, T("Setzt alle Optionen dieser Seite auf ein bewährtes Profil.")},
    {1121, T("Das LAN-Modem sendet nicht schneller, als es die eingestellte Baudrate erlaubt.")},
    {1122, T("Daten, die ankommen, während der Port geschlossen ist, werden verworfen.")},
    {1076, T("Beide Treiber protokollieren nur schwerwiegende Ereignisse: beschädigte "
             "Registry-Daten, fehlende Systemressourcen und unerwartet beendete Verbindungen.")},
    {1181, T("Beide Treiber starten erst spät beim Hochfahren des Systems.")},
    {1084, T("Zeigt das Ereignisprotokoll der Treiber.")},
    {1123, T("Setzt die Optionen dieser Seite auf ihre Standardwerte.")},
    {1136, T("Version dieses Programms. Ein Klick zeigt die Datei-Eigenschaften.")},
    {1137, T("System, Architektur und Art des Builds dieses Programms.")},
    {1138, T("Version des Lanbox-Treibers. Ein Klick zeigt die Datei-Eigenschaften.")},
    {1139, T("System, Architektur und Art des Builds des Lanbox-Treibers.")},
    {1140, T("Version des LAN-Modem-Treibers. Ein Klick zeigt die Datei-Eigenschaften.")},
    {1141, T("System, Architektur und Art des Builds des LAN-Modem-Treibers.")},
    {kButtonOk, T("Übernimmt alle Änderungen und schließt das Programm.")},
    {kButtonCancel, T("Schließt das Programm ohne zu übernehmen; bei Änderungen wird gefragt.")},
    {kButtonApply, T("Speichert die Konfiguration und lässt sie vom Hintergrunddienst "
                     "aktivieren.")},
    {kButtonHelp, T("Öffnet die Hilfe im Browser.")},
};

#undef T

const char* Find(const Text* begin, const Text* end, int id) {
  for (const Text* t = begin; t != end; ++t)
    if (t->id == id) return t->german;
  return nullptr;
}

const char* FindText(int id) { return Find(std::begin(kTexts), std::end(kTexts), id); }
const char* FindHelp(int id) { return Find(std::begin(kHelp), std::end(kHelp), id); }

}  // namespace

QString Tr(int id) {
  const char* g = FindText(id);
  return g ? QCoreApplication::translate(kTextContext, g) : QString();
}

QString German(int id) {
  const char* g = FindText(id);
  return g ? QString::fromUtf8(g) : QString();
}

bool HasText(int id) { return FindText(id) != nullptr; }

QString HelpText(int control) {
  const char* g = FindHelp(control);
  return g ? QCoreApplication::translate(kTextContext, g) : QString();
}

QList<int> TextIds() {
  QList<int> ids;
  for (const Text& t : kTexts) ids << t.id;
  return ids;
}

QList<int> HelpIds() {
  QList<int> ids;
  for (const Text& t : kHelp) ids << t.id;
  return ids;
}

QString LanguageFromEnvironment() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return QString::fromLatin1(v).startsWith(QLatin1String("de")) ? "de" : "en";
  }
  return "en";
}

bool InstallLanguage(const QString& lang, QTranslator* translator) {
  if (lang != QLatin1String("en")) return true;
  // Built into the program as a resource, so no installed file can be
  // missing or stale.
  if (!translator->load(QStringLiteral(":/i18n/portvane_en.qm"))) return false;
  QCoreApplication::installTranslator(translator);
  return true;
}

}  // namespace portvane::apps
