/*
 * Keeps the German interface texts and the context help in two constant tables and hands them out
 * by number, as the German original or in the installed language. The German text doubles as the
 * translation key: a lookup finds it by number, then Qt searches the installed translators for it
 * and falls back to the German. InstallLanguage and RemoveLanguage decide which translators Qt
 * searches and record the language name; until InstallLanguage is called, texts stay German. Texts
 * with printf-style placeholders are completed by FormatText after the lookup, and
 * LanguageFromEnvironment suggests a language without installing it.
 */
#include "apps/common/strings.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>

#include <cstdlib>

namespace portvane::apps {

namespace {

// One row of either table. An int and a pointer to a literal keep the type simple enough for
// constexpr tables, so lookups need no set-up call. A new row wraps its text in QT_TRANSLATE_NOOP
// with the same context as its neighbours: at run time the macro merely yields the literal, but
// Qt's lupdate tool needs it to find the text for translation.
struct Text {
  // In kTexts the number of a string, dialog title or control, in kHelp the number of the control
  // being explained. The tables are searched separately, so one number may stand in both: 1024 is
  // a caption in the first and the help for the same control in the second. Within one table a
  // number should appear once, because the search stops at the first row that carries it.
  int id;
  // Points to a string literal, so it lives as long as the program and is not freed. Since it is
  // the translation key as well, rewording a row even by one character means that a catalogue
  // entry for the old wording no longer matches, and the German shows up in an English interface
  // until the catalogue follows. Rows with the same wording, such as 1029 and kMenuDelete, share
  // one translation.
  const char* german;
};

// The German string table. Identifiers below 1000 are strings, 101 to 183
// dialog titles, 1024 up control texts, from kOwnTexts up our own texts.
constexpr Text kTexts[] = {
    // Steerling.
    {32789, QT_TRANSLATE_NOOP("portvane", "E&igenschaften\tEnter")},
    {32788, QT_TRANSLATE_NOOP("portvane", "Hinzu&fügen\tStrg+I")},
    {32796, QT_TRANSLATE_NOOP("portvane", "Ver&binden...")},
    {32775, QT_TRANSLATE_NOOP("portvane", "&Netzwerk durchsuchen\tStrg+B")},
    {32777, QT_TRANSLATE_NOOP("portvane", "&Registry durchsuchen\tF5")},
    {32925, QT_TRANSLATE_NOOP("portvane", "Adressbereich her&vorheben...")},
    {57632, QT_TRANSLATE_NOOP("portvane", "&Löschen\tEntf")},
    {57643, QT_TRANSLATE_NOOP("portvane", "Löschen &rückgängig\tStrg+Z")},
    {57642, QT_TRANSLATE_NOOP("portvane", "Alles &markieren\tStrg+A")},
    {57634, QT_TRANSLATE_NOOP("portvane", "&Kopieren")},
    {57635, QT_TRANSLATE_NOOP("portvane", "&Ausschneiden")},
    {57637, QT_TRANSLATE_NOOP("portvane", "E&infügen")},
    {32772, QT_TRANSLATE_NOOP("portvane", "&unbeschränkt gültig")},
    {32774, QT_TRANSLATE_NOOP("portvane", "&heute gültig")},
    {32773, QT_TRANSLATE_NOOP("portvane", "&einmal gültig")},
    {32771, QT_TRANSLATE_NOOP("portvane", "a&bgelaufen")},
    {32800, QT_TRANSLATE_NOOP("portvane", "COM-Port ö&ffnen")},
    {32776, QT_TRANSLATE_NOOP("portvane", "Zuweisung &aufheben")},
    {32799, QT_TRANSLATE_NOOP("portvane", "&Ziel anzeigen")},
    {133, QT_TRANSLATE_NOOP("portvane", "Adressbereich hervorheben")},
    {134, QT_TRANSLATE_NOOP("portvane", "Lanbox-Port im Netzwerk")},
    {137, QT_TRANSLATE_NOOP("portvane", "Mit virtuellem COM-Port verbinden")},
    {kSteerDocTemplate, QT_TRANSLATE_NOOP("portvane", "Steerling\n\nGeräteliste\nSteerling Dateien (*.sdl)\n.sdl\nSteerling.Document\nSteerling Geräteliste")},
    {kSteerUntitled, QT_TRANSLATE_NOOP("portvane", "Unbenannt")},
    {kSteerTitle, QT_TRANSLATE_NOOP("portvane", "%1 - Steerling")},
    {kSteerMenuFile, QT_TRANSLATE_NOOP("portvane", "&Datei")},
    {kSteerMenuEdit, QT_TRANSLATE_NOOP("portvane", "&Bearbeiten")},
    {kSteerMenuPorts, QT_TRANSLATE_NOOP("portvane", "&Ports")},
    {kSteerMenuHelp, QT_TRANSLATE_NOOP("portvane", "&Hilfe")},
    {kSteerFileNew, QT_TRANSLATE_NOOP("portvane", "&Neu\tStrg+N")},
    {kSteerFileOpen, QT_TRANSLATE_NOOP("portvane", "Ö&ffnen...\tStrg+O")},
    {kSteerFileSave, QT_TRANSLATE_NOOP("portvane", "&Speichern\tStrg+S")},
    {kSteerFileExit, QT_TRANSLATE_NOOP("portvane", "&Beenden")},
    {kSteerHelpWhatsThis, QT_TRANSLATE_NOOP("portvane", "&Direkthilfe\tUmschalt+F1")},
    {kSteerHelpAbout, QT_TRANSLATE_NOOP("portvane", "Ü&ber Steerling...")},
    {kSteerAbout, QT_TRANSLATE_NOOP("portvane", "Steerling %1\nZuweisung von Lanbox-Zielen an virtuelle COM-Ports.")},
    {kSteerColPort, QT_TRANSLATE_NOOP("portvane", "TCP-Port")},
    {kSteerColAssigned, QT_TRANSLATE_NOOP("portvane", "zugewiesen an")},
    {kSteerColTls, QT_TRANSLATE_NOOP("portvane", "TLS")},
    {kSteerColSysPw, QT_TRANSLATE_NOOP("portvane", "SysPw")},
    {kSteerYes, QT_TRANSLATE_NOOP("portvane", "ja")},
    {kSteerComName, QT_TRANSLATE_NOOP("portvane", "COM%d")},
    {kSteerTreeRoot, QT_TRANSLATE_NOOP("portvane", "Virtuelle COM-Ports")},
    {kSteerTreeFree, QT_TRANSLATE_NOOP("portvane", "frei verfügbar")},
    {kSteerTreeFixed, QT_TRANSLATE_NOOP("portvane", "mit fester Zieladresse")},
    {kSteerTipNone, QT_TRANSLATE_NOOP("portvane", "Für diesen COM-Port ist kein Zielgerät definiert.")},
    {kSteerTipExpired, QT_TRANSLATE_NOOP("portvane", "Das Öffnen eines COM-Ports mit abgelaufenen Daten schlägt in jedem Fall fehl.")},
    {kSteerTipUnlimited, QT_TRANSLATE_NOOP("portvane", "Das zugewiesene Ziel ist gültig, bis es explizit wieder geändert wird.")},
    {kSteerTipOnce, QT_TRANSLATE_NOOP("portvane", "Das zugewiesene Ziel ist nur für eine Verbindung gültig. Ein Versuch, den COM-Port mehr als einmal zu öffnen, wird fehlschlagen.")},
    {kSteerTipToday, QT_TRANSLATE_NOOP("portvane", "Das zugewiesene Ziel ist nur heute gültig. Ein Versuch, den COM-Port danach zu öffnen, wird fehlschlagen.")},
    {kSteerTipFixed, QT_TRANSLATE_NOOP("portvane", "Steerling kann die vorhandenen Einstellungen für diesen COM-Port nicht überstimmen.")},
    {kSteerSocketInit, QT_TRANSLATE_NOOP("portvane", "Fehler bei der Inititalisierung von Windows Sockets.")},
    {kSteerBadFormat, QT_TRANSLATE_NOOP("portvane", "Die ausgewählte Datei entspricht nicht dem erwarteten Format.")},
    {kSteerCannotOpen, QT_TRANSLATE_NOOP("portvane", "Die Datei \"%1\" kann nicht geöffnet werden.")},
    {kSteerTooLarge, QT_TRANSLATE_NOOP("portvane", "Die Datei \"%1\" ist zu groß für eine Geräteliste (höchstens %2 MB).")},
    {kSteerSkipped, QT_TRANSLATE_NOOP("portvane", "%1 Zeilen der Datei \"%2\" sind beschädigt und wurden übersprungen.")},
    {kSteerCannotSave, QT_TRANSLATE_NOOP("portvane", "Die Datei \"%1\" kann nicht gespeichert werden:\n%2")},
    {kSteerSaveQuestion, QT_TRANSLATE_NOOP("portvane", "Änderungen in \"%1\" speichern?")},
    {kSteerNotInList, QT_TRANSLATE_NOOP("portvane", "Dieser Port war noch nicht in Ihrer Liste enthalten.")},
    {kSteerRemoveFree, QT_TRANSLATE_NOOP("portvane", "Ein virtueller COM-Port ohne Zielgerät ist nicht verwendbar.")},
    {kSteerOpenFailed, QT_TRANSLATE_NOOP("portvane", "Fehler beim Öffnen des COM-Ports.\nFehlercode ist %ld: %s")},
    {kSteerOpenOk, QT_TRANSLATE_NOOP("portvane", "Der COM-Port wurde erfolgreich geöffnet (und wird gleich anschließend wieder geschlossen).")},
    {kSteerDamaged, QT_TRANSLATE_NOOP("portvane", "COM%1: die Zuweisung in der Registry ist beschädigt (Wert %2) und wird nicht verwendet.")},
    {kSteerScanning, QT_TRANSLATE_NOOP("portvane", "Netzwerk wird durchsucht; Antworten werden eingetragen, sobald sie eintreffen.")},
    {kSteerWriteFailed, QT_TRANSLATE_NOOP("portvane", "Die Zuweisung konnte nicht in die Registry geschrieben werden.")},
    {kSteerHost, QT_TRANSLATE_NOOP("portvane", "&Hostname oder IP-Adresse")},
    {kSteerPort, QT_TRANSLATE_NOOP("portvane", "TCP-&Port")},
    {kSteerIdentity, QT_TRANSLATE_NOOP("portvane", "PSK-B&ezeichner")},
    {kSteerKey, QT_TRANSLATE_NOOP("portvane", "Pre-shared Ke&y")},
    {kSteerPassword, QT_TRANSLATE_NOOP("portvane", "System-Pass&wort")},
    {kSteerDescription, QT_TRANSLATE_NOOP("portvane", "&Beschreibung")},
    {kSteerHilite, QT_TRANSLATE_NOOP("portvane", "&farbige Markierung für IP-Adressen")},
    {kSteerFrom, QT_TRANSLATE_NOOP("portvane", "&von")},
    {kSteerTo, QT_TRANSLATE_NOOP("portvane", "&bis")},
    {kSteerConnectCom, QT_TRANSLATE_NOOP("portvane", "&COM-Port")},
    {kSteerConnectMode, QT_TRANSLATE_NOOP("portvane", "&Gültigkeit")},
    {kSteerModeUnlimited, QT_TRANSLATE_NOOP("portvane", "unbeschränkt gültig")},
    {kSteerModeOnce, QT_TRANSLATE_NOOP("portvane", "einmal gültig")},
    {kSteerModeToday, QT_TRANSLATE_NOOP("portvane", "heute gültig")},
    // Steerling end.
    // Dialog titles (pages of the sheet, the COM number and port dialogs).
    {101, QT_TRANSLATE_NOOP("portvane", "Inventar")},
    {103, QT_TRANSLATE_NOOP("portvane", "Timing")},
    {104, QT_TRANSLATE_NOOP("portvane", "Optionen")},
    {105, QT_TRANSLATE_NOOP("portvane", "Optionen (2)")},
    {106, QT_TRANSLATE_NOOP("portvane", "Info")},
    {107, QT_TRANSLATE_NOOP("portvane", "COM%d:")},
    {108, QT_TRANSLATE_NOOP("portvane", "%s: Mit Lanbox verbinden")},
    {109, QT_TRANSLATE_NOOP("portvane", "%s: Modem-Eigenschaften")},
    {110, QT_TRANSLATE_NOOP("portvane", "%s: Soft-Link, passiver Endpunkt")},
    {111, QT_TRANSLATE_NOOP("portvane", "%s: Soft-Link, aktiver Endpunkt")},
    {183, QT_TRANSLATE_NOOP("portvane", "Status")},
    // Strings.
    {258, QT_TRANSLATE_NOOP("portvane", "Orvane Portvane")},
    {261, QT_TRANSLATE_NOOP("portvane", "Konfigurationsdateien")},
    {262, QT_TRANSLATE_NOOP("portvane", "Mi&nimieren")},
    {263, QT_TRANSLATE_NOOP("portvane", "&Wiederherstellen")},
    {264, QT_TRANSLATE_NOOP("portvane", "Typ")},
    {265, QT_TRANSLATE_NOOP("portvane", "Name")},
    {266, QT_TRANSLATE_NOOP("portvane", "IP-Adresse")},
    {267, QT_TRANSLATE_NOOP("portvane", "Port")},
    {268, QT_TRANSLATE_NOOP("portvane", "TLS-Port")},
    {269, QT_TRANSLATE_NOOP("portvane", "Beschreibung")},
    {276, QT_TRANSLATE_NOOP("portvane", "deaktiviert (NICHT empfohlen)")},
    {277, QT_TRANSLATE_NOOP("portvane", "in regelmäßigem Zeitabstand")},
    {278, QT_TRANSLATE_NOOP("portvane", "bei Bedarf")},
    {280, QT_TRANSLATE_NOOP("portvane", "schnellstmöglich abschließen")},
    {281, QT_TRANSLATE_NOOP("portvane", "verzögern gemäß Baudrate")},
    {282, QT_TRANSLATE_NOOP("portvane", "serielle Zeichenausgabe verfolgen")},
    {284, QT_TRANSLATE_NOOP("portvane", "nichts tun")},
    {285, QT_TRANSLATE_NOOP("portvane", "alte Port-Parameter wiederherstellen")},
    {286, QT_TRANSLATE_NOOP("portvane", "Handshake-Signale auf \"Stopp\"")},
    {288, QT_TRANSLATE_NOOP("portvane", "ansammeln")},
    {289, QT_TRANSLATE_NOOP("portvane", "zurückweisen")},
    {290, QT_TRANSLATE_NOOP("portvane", "wegwerfen")},
    {292, QT_TRANSLATE_NOOP("portvane", "elegant")},
    {293, QT_TRANSLATE_NOOP("portvane", "mittel")},
    {294, QT_TRANSLATE_NOOP("portvane", "robust")},
    {320, QT_TRANSLATE_NOOP("portvane", "Konfigurationsdaten werden verarbeitet")},
    {321, QT_TRANSLATE_NOOP("portvane", "Verarbeitung abgeschlossen")},
    {322, QT_TRANSLATE_NOOP("portvane", "Verarbeitung der Konfigurationsdaten fehlgeschlagen")},
    {323, QT_TRANSLATE_NOOP("portvane", "Abweichende Konfigurationsdaten")},
    {324, QT_TRANSLATE_NOOP("portvane", "Konflikt mit reservierter Portnummer")},
    {327, QT_TRANSLATE_NOOP("portvane", "Datei-Eigenschaften anzeigen...")},
    {328, QT_TRANSLATE_NOOP("portvane", "Installation beschädigt")},
    {329, QT_TRANSLATE_NOOP("portvane", "Was Sie tun können")},
    {330, QT_TRANSLATE_NOOP("portvane", "Neustart der Kerntreiber fehlgeschlagen, Fehler %d")},
    {331, QT_TRANSLATE_NOOP("portvane", "[keine Fehlerbeschreibung verfügbar]")},
    {332, QT_TRANSLATE_NOOP("portvane", "Fehlerbeschreibung")},
    {360, QT_TRANSLATE_NOOP("portvane", "Die Kerntreiber werden derzeit neu gestartet, das geht normalerweise sehr schnell. Falls "
            "nicht, sind noch offene COM-Ports die wahrscheinlichste Ursache.")},
    {361, QT_TRANSLATE_NOOP("portvane", "Ihre geänderten Konfigurationsdaten wurden erfolgreich aktiviert.")},
    {362, QT_TRANSLATE_NOOP("portvane", "Die Konfigurationsdaten stimmen nicht mit den im System vorhandenen Ports überein.")},
    {364, QT_TRANSLATE_NOOP("portvane", "Die Konfigurationsdaten enthalten Ports, die auf Systemebene nicht vorhanden "
            "sind.\n\nEine mögliche Erklärung wäre, dass jemand diese Ports mit Hilfe des "
            "Gerätemanagers gelöscht hat, anstatt über das Konfigurationsprogramm der Portvane.")},
    {365, QT_TRANSLATE_NOOP("portvane", "\n\nStarten Sie Portlens, wenn Sie wissen wollen, worin genau die Unterschiede "
            "bestehen. Oder klicken Sie erneut auf \"Übernehmen\", um die Abweichungen einfach "
            "korrigieren zu lassen.")},
    {366, QT_TRANSLATE_NOOP("portvane", "Schließen Sie alle Anwendungen, die noch COM-Ports geöffnet halten. Im Zweifelsfall "
            "kann das Portlens-Tool helfen, die betreffenden Programme zu identifizieren.\n\nWenn "
            "auch das nicht hilft, starten Sie Windows neu.")},
    {368, QT_TRANSLATE_NOOP("portvane", "Überprüfen Sie das Systemprotokoll in der Ereignisanzeige. Hier sollte sich ein "
            "Hinweis auf die Fehlerursache finden lassen.\n\nMöglicherweise ist es ein Problem, das "
            "sich durch Neuinstallation der Portvane oder durch Windows-Neustart beheben lässt.")},
    {371, QT_TRANSLATE_NOOP("portvane", "\n\nFalls Sie Administratorrechte haben, können Sie einen Reparaturversuch "
            "unternehmen. Wollen Sie?")},
    {400, QT_TRANSLATE_NOOP("portvane", "Ihre Konfigurationsdaten können derzeit nicht aktiviert werden, da noch COM-Ports "
            "offen sind.")},
    {401, QT_TRANSLATE_NOOP("portvane", "Beim Versuch, die Kerntreiber neu zu starten, ist ein Fehler aufgetreten.")},
    {402, QT_TRANSLATE_NOOP("portvane", "Konfigurationsdaten gespeichert. Der Hintergrunddienst, der die Daten "
            "weiterverabeitet, wird derzeit anscheinend aber nicht ausgeführt.")},
    {403, QT_TRANSLATE_NOOP("portvane", "Änderungen gespeichert, können derzeit aber nicht aktiviert werden, da die "
            "Verarbeitung der letzten Änderungen noch nicht abgeschlossen ist. Versuchen Sie es "
            "bitte später noch einmal.")},
    {404, QT_TRANSLATE_NOOP("portvane", "Interner Fehler (unerwartete Antwort vom Hintergrunddienst)")},
    {405, QT_TRANSLATE_NOOP("portvane", "Geänderte Konfigurationsdaten speichern?")},
    {406, QT_TRANSLATE_NOOP("portvane", "Ein Port namens COM%d ist zur Zeit nicht im System vorhanden, aber in der Datenbank "
            "des Gerätemanagers ist diese Nummer als reserviert gekennzeichnet.\n\nWollen Sie die "
            "vorhandene Reservierung überschreiben?")},
    {407, QT_TRANSLATE_NOOP("portvane", "Bei der Installation der Ports sind Fehler aufgetreten. Eine typische Ursache wäre, "
            "insbesondere unter Windows XP, dass der Treiber (der nicht WHQL-zertifiziert ist) "
            "abgelehnt wurde.\n\nKlicken Sie ggf. auf \"Übernehmen\", um es erneut zu versuchen.")},
    {440, QT_TRANSLATE_NOOP("portvane", "Der von Ihnen ausgewählte Name COM%d ist bereits einem anderen Gerät "
            "zugewiesen:\n\n    %s\n\nist berechtigt, diese Portnummer zu verwenden. Dieses Gerät "
            "ist lediglich zur Zeit nicht an den Computer angeschlossen.\n\nFalls es sich hierbei "
            "um Hardware handeln sollte, die Sie auch in Zukunft nicht mehr verwenden wollen, wäre "
            "es evtl. sinnvoll, diesen Port zu deinstallieren, z. B. mit Hilfe des Portlens-Tools. "
            "Möchten Sie das jetzt versuchen?")},
    {441, QT_TRANSLATE_NOOP("portvane", "Speichern der Konfigurationsdaten fehlgeschlagen!")},
    {442, QT_TRANSLATE_NOOP("portvane", "Ein Kerntreiber der Portvane, der normalerweise installiert sein sollte, fehlt.")},
    {443, QT_TRANSLATE_NOOP("portvane", "Die normalerweise installierten Kerntreiber der Portvane fehlen.")},
    {640, QT_TRANSLATE_NOOP("portvane", "Ein zusätzlicher COM-Anschluß kann nicht mehr eingerichtet werden.\n\nEs werden "
            "maximal %d COM-Anschlüsse unterstützt. ")},
    {646, QT_TRANSLATE_NOOP("portvane", "Sie haben die regelmäßigen Statusabfragen deaktiviert. Davon raten wir ab. Manche "
            "Anwendungsprogramme, die virtuelle COM-Ports normalerweise problemlos verwenden "
            "können, werden jetzt möglicherweise Kommunikationsprobleme bekommen.\n\nDiese Warnung "
            "erhalten Sie nur einmal, d. h. die Option wird auch dann übernommen, wenn Sie sie "
            "jetzt nicht mehr korrigieren.")},
    {647, QT_TRANSLATE_NOOP("portvane", "Ein geänderter Wert (%s) liegt außerhalb des empfohlenen Bereiches (%ld - "
            "%ld).\n\nDiese Warnung erhalten Sie nur einmal, d. h. der Wert wird auch dann "
            "übernommen, wenn Sie ihn jetzt nicht mehr korrigieren.")},
    {648, QT_TRANSLATE_NOOP("portvane", "vergeben")},
    {649, QT_TRANSLATE_NOOP("portvane", "extern vergeben")},
    {650, QT_TRANSLATE_NOOP("portvane", "reserviert")},
    // Inventory page.
    {1024, QT_TRANSLATE_NOOP("portvane", "Installierte virtuelle COM-Po&rts:")},
    {1025, QT_TRANSLATE_NOOP("portvane", "&Lanbox")},
    {1026, QT_TRANSLATE_NOOP("portvane", "LAN-&Modem")},
    {1027, QT_TRANSLATE_NOOP("portvane", "&Soft-Link, aktiv")},
    {1028, QT_TRANSLATE_NOOP("portvane", "Soft-Link, &passiv")},
    {1029, QT_TRANSLATE_NOOP("portvane", "&Löschen")},
    {1030, QT_TRANSLATE_NOOP("portvane", "&Einstellungen...")},
    {1031, QT_TRANSLATE_NOOP("portvane", "&Nummerierung...")},
    {1032, QT_TRANSLATE_NOOP("portvane", "Ö&ffnen...")},
    {1033, QT_TRANSLATE_NOOP("portvane", "Speichern &unter...")},
    {1170, QT_TRANSLATE_NOOP("portvane", "Portlens-&Tool")},
    {1169, QT_TRANSLATE_NOOP("portvane", "&nächste unbenutzte Nummer")},
    // Port dialogs.
    {1040, QT_TRANSLATE_NOOP("portvane", "IP-Ad&resse/Hostname:")},
    {1041, QT_TRANSLATE_NOOP("portvane", "TCP-&Port:")},
    {1053, QT_TRANSLATE_NOOP("portvane", "&Beschreibung (optional):")},
    {1056, QT_TRANSLATE_NOOP("portvane", "kann Anrufe a&nnehmen")},
    {1057, QT_TRANSLATE_NOOP("portvane", "&unverschlüsselt auf TCP-Port")},
    {1058, QT_TRANSLATE_NOOP("portvane", "TL&S-Verbindungen auf Port")},
    {1064, QT_TRANSLATE_NOOP("portvane", "IP-A&dresse/Hostname:")},
    {1065, QT_TRANSLATE_NOOP("portvane", "TCP-Po&rt:")},
    {1201, QT_TRANSLATE_NOOP("portvane", "&Verschlüsselung verwenden (SSL/TLS)")},
    // Port dialogs and the credential test.
    {272, QT_TRANSLATE_NOOP("portvane", "ständig aus")},
    {273, QT_TRANSLATE_NOOP("portvane", "folgt DSR")},
    {274, QT_TRANSLATE_NOOP("portvane", "folgt CTS")},
    {275, QT_TRANSLATE_NOOP("portvane", "ständig ein")},
    {372, QT_TRANSLATE_NOOP("portvane", "Zugangsdaten erfolgreich überprüft.")},
    {444, QT_TRANSLATE_NOOP("portvane", "Die hier eingegebenen Hexadezimalwerte lassen sich nicht als Text darstellen.")},
    {445, QT_TRANSLATE_NOOP("portvane", "Fehler beim TLS-Handshake. Dieser Port ist anscheinend nicht für TLS-Verschlüsselung konfiguriert.")},
    {446, QT_TRANSLATE_NOOP("portvane", "Der PSK-Bezeichner darf nicht leer sein.")},
    {447, QT_TRANSLATE_NOOP("portvane", "TLS-Handshake fehlgeschlagen. Wahrscheinlich stimmen der eingegebene Pre-shared Key und/oder der PSK-Bezeichner nicht.")},
    {448, QT_TRANSLATE_NOOP("portvane", "Dieser Port verwendet offenbar TLS-Verschlüsselung. Bitte aktivieren Sie hier die entsprechende Option und geben Sie die zugehörigen Zugangsdaten ein (Pre-shared Key und PSK-Bezeichner).")},
    {449, QT_TRANSLATE_NOOP("portvane", "Für diesen Lanbox ist ein System-Passwort erforderlich.")},
    {450, QT_TRANSLATE_NOOP("portvane", "Das scheint nicht das System-Passwort zu sein, das dieser Lanbox erwartet.")},
    {656, QT_TRANSLATE_NOOP("portvane", "'%s' ist weder eine IP-Adresse noch ein gültiger Hostname.")},
    {657, QT_TRANSLATE_NOOP("portvane", "Adressauflösung fehlgeschlagen")},
    {658, QT_TRANSLATE_NOOP("portvane", "Verbindungsaufbau abgewiesen. Möglicherweise ist der Lanbox zur Zeit belegt.")},
    {659, QT_TRANSLATE_NOOP("portvane", "Verbindungsaufbau abgewiesen. Der Lanbox ist möglicherweise belegt, oder vielleicht stimmt die ausgewählte Portnummer nicht.")},
    {660, QT_TRANSLATE_NOOP("portvane", "Unerwartete Antwort vom Lanbox, %d Byte%s")},
    {665, QT_TRANSLATE_NOOP("portvane", "Verbindung zum Kommandoport (%d) hergestellt, aber auf dem Datenport (%d) abgewiesen.")},
    {666, QT_TRANSLATE_NOOP("portvane", "Keine Reaktion beim Verbindungsversuch auf Port %d. Das ist ungewöhnlich, weil unter der gleichen IP-Adresse eine Verbindung auf Port %d %s wurde.\n\nMöglicherweise ist dies gar kein Lanbox, oder einzelne Ports werden durch eine Art Firewall blockiert.")},
    {667, QT_TRANSLATE_NOOP("portvane", "akzeptiert")},
    {668, QT_TRANSLATE_NOOP("portvane", "explizit abgewiesen")},
    {1039, QT_TRANSLATE_NOOP("portvane", "&Ziel erst später auswählen")},
    {1043, QT_TRANSLATE_NOOP("portvane", "System-Pass&wort:")},
    {1044, QT_TRANSLATE_NOOP("portvane", "Eingaben &testen")},
    {1048, QT_TRANSLATE_NOOP("portvane", "FIFOs a&ktivieren")},
    {1049, QT_TRANSLATE_NOOP("portvane", "&DCD:")},
    {1051, QT_TRANSLATE_NOOP("portvane", "R&I:")},
    {1054, QT_TRANSLATE_NOOP("portvane", "Aus&lesen")},
    {1161, QT_TRANSLATE_NOOP("portvane", "Verfügbare Ba&udraten")},
    {1162, QT_TRANSLATE_NOOP("portvane", "auf &nächste Baudrate runden")},
    {1172, QT_TRANSLATE_NOOP("portvane", "benutzerde&finierte Baudrate verwenden")},
    {1186, QT_TRANSLATE_NOOP("portvane", "&AT I0 :")},
    {1187, QT_TRANSLATE_NOOP("portvane", "A&T")},
    {1189, QT_TRANSLATE_NOOP("portvane", "&verschlüsselte Verbindung (TLS-PSK)")},
    {1194, QT_TRANSLATE_NOOP("portvane", "Pre-shared Ke&y:")},
    {1195, QT_TRANSLATE_NOOP("portvane", "PSK-B&ezeichner:")},
    {1196, QT_TRANSLATE_NOOP("portvane", "Verborgenen Eingabetext anzeigen")},
    {1198, QT_TRANSLATE_NOOP("portvane", "&Hex")},
    {1199, QT_TRANSLATE_NOOP("portvane", "Te&xt")},
    {1200, QT_TRANSLATE_NOOP("portvane", "/")},
    // Timing page.
    {1088, QT_TRANSLATE_NOOP("portvane", "Verbindungs&aufbau max.")},
    {1089, QT_TRANSLATE_NOOP("portvane", "erweiterte Wartezeit bei \"&belegt\":")},
    {1090, QT_TRANSLATE_NOOP("portvane", "Statusab&frage alle...")},
    {1091, QT_TRANSLATE_NOOP("portvane", "&Watchdog-Timer:")},
    {1092, QT_TRANSLATE_NOOP("portvane", "Handshake-Timeout beim Sch&ließen:")},
    {1093, QT_TRANSLATE_NOOP("portvane", "S&tandardprofil:")},
    // Options page.
    {1164, QT_TRANSLATE_NOOP("portvane", "Port öffnen, auch wenn der Lanbox &nicht erreichbar ist")},
    {1104, QT_TRANSLATE_NOOP("portvane", "Port&status abfragen")},
    {1105, QT_TRANSLATE_NOOP("portvane", "Schreib&vorgänge")},
    {1106, QT_TRANSLATE_NOOP("portvane", "bei Verbindungs&ende")},
    {1163, QT_TRANSLATE_NOOP("portvane", "&PURGE_TXCLEAR implementieren")},
    {kGroupLinkFailures, QT_TRANSLATE_NOOP("portvane", "Bei Verbindungsstörungen...")},
    {1110, QT_TRANSLATE_NOOP("portvane", "neue Sende&daten")},
    {1111, QT_TRANSLATE_NOOP("portvane", "Standardprofi&l:")},
    // Options (2) page.
    {1121, QT_TRANSLATE_NOOP("portvane", "beim Senden &Baudrate beachten")},
    {1122, QT_TRANSLATE_NOOP("portvane", "Empfangsdaten bei geschlossenem Port &wegwerfen")},
    {1076, QT_TRANSLATE_NOOP("portvane", "&reduzierte Protokollierung")},
    {1181, QT_TRANSLATE_NOOP("portvane", "&verzögerter Start")},
    {1084, QT_TRANSLATE_NOOP("portvane", "&Ereignisanzeige")},
    {1123, QT_TRANSLATE_NOOP("portvane", "S&tandard")},
    // Our own texts.
    {kButtonOk, QT_TRANSLATE_NOOP("portvane", "OK")},
    {kButtonCancel, QT_TRANSLATE_NOOP("portvane", "Abbrechen")},
    {kButtonApply, QT_TRANSLATE_NOOP("portvane", "Ü&bernehmen")},
    {kButtonHelp, QT_TRANSLATE_NOOP("portvane", "Hilfe")},
    {kMenuDelete, QT_TRANSLATE_NOOP("portvane", "&Löschen")},
    {kMenuRenumber, QT_TRANSLATE_NOOP("portvane", "&Nummerierung")},
    {kMenuSettings, QT_TRANSLATE_NOOP("portvane", "&Einstellungen")},
    {kUnitMs, QT_TRANSLATE_NOOP("portvane", "ms")},
    {kUnitS, QT_TRANSLATE_NOOP("portvane", "s")},
    {kDebugMask, QT_TRANSLATE_NOOP("portvane", "Debug-Maske:")},
    {kSetupCommand, QT_TRANSLATE_NOOP("portvane", "Die Reparatur braucht Administratorrechte, die hier nicht angefordert "
                      "werden können. Führen Sie als root aus:\n\n    %1")},
    {kPortlensMissing, QT_TRANSLATE_NOOP("portvane", "Das Portlens-Tool ist auf diesem Computer nicht installiert.")},
    {kImportFailed, QT_TRANSLATE_NOOP("portvane", "Die Datei \"%1\" kann nicht gelesen werden.")},
    {kIniDamaged, QT_TRANSLATE_NOOP("portvane", "Die Konfigurationsdatei \"%1\" ist vorhanden, kann aber nicht gelesen "
                    "werden. Angezeigt werden die Ports aus der Registry; \"Übernehmen\" schreibt "
                    "die Datei neu.")},
    {kEventViewerTitle, QT_TRANSLATE_NOOP("portvane", "Ereignisanzeige - System")},
    {kEventViewerFailed, QT_TRANSLATE_NOOP("portvane", "Das Programm \"%1\" kann nicht gestartet werden.")},
    {kFileProperties, QT_TRANSLATE_NOOP("portvane", "Eigenschaften von %1")},
    {kFileDetails, QT_TRANSLATE_NOOP("portvane", "Datei: %1\nGröße: %2 Byte\nGeändert: %3\nVersion: %4")},
    {kProfileNone, QT_TRANSLATE_NOOP("portvane", "(keines)")},
    {kInfoTool, QT_TRANSLATE_NOOP("portvane", "Konfigurationsprogramm (portdesk)")},
    {kInfoLanbox, QT_TRANSLATE_NOOP("portvane", "Lanbox-Treiber (vanelink)")},
    {kInfoModem, QT_TRANSLATE_NOOP("portvane", "LAN-Modem-Treiber (vanedial)")},
    {kListenEnabledShort, QT_TRANSLATE_NOOP("portvane", "aktiv")},
    {kSystemErrorText, QT_TRANSLATE_NOOP("portvane", "Error 0x%1")},
    {kBaudSet1, QT_TRANSLATE_NOOP("portvane", "300 - 57600 Baud")},
    {kBaudSet2, QT_TRANSLATE_NOOP("portvane", "50 - 230400 Baud")},
    {kBaudUnknown, QT_TRANSLATE_NOOP("portvane", "unbekannt")},
    {kGroupTarget, QT_TRANSLATE_NOOP("portvane", "Ziel")},
    {kGroupCredentials, QT_TRANSLATE_NOOP("portvane", "Zugangsdaten")},
    {kGroupSerial, QT_TRANSLATE_NOOP("portvane", "Serieller Anschluss")},
    {kGroupStatusSim, QT_TRANSLATE_NOOP("portvane", "Statussimulation")},
    {kGroupCustomAti, QT_TRANSLATE_NOOP("portvane", "Eigene Antworten")},
};

// Context help, keyed by the control's identifier.
constexpr Text kHelp[] = {
    // Steerling.
    {kSteerHelpTree, QT_TRANSLATE_NOOP("portvane", "Die virtuellen COM-Ports dieses Computers. Ziehen Sie einen Eintrag der Liste auf einen COM-Port, um ihn zuzuweisen; die rechte Maustaste zeigt Gültigkeit, Öffnen und Aufheben.")},
    {kSteerHelpList, QT_TRANSLATE_NOOP("portvane", "Ihre Geräteliste: Netzwerk-Ports von Lanboxen. Doppelklick oder Enter öffnet die Eigenschaften, Entf löscht, Strg+Z holt Gelöschtes zurück. Ein Klick auf eine Spaltenüberschrift sortiert, ein zweiter kehrt die Reihenfolge um.")},
    {kSteerHost, QT_TRANSLATE_NOOP("portvane", "Hostname oder IP-Adresse des Lanbox. Ein Hostname wird im Hintergrund aufgelöst.")},
    {kSteerPort, QT_TRANSLATE_NOOP("portvane", "TCP-Datenport des seriellen Anschlusses: 8000 für Anschluss A, 8100 für B usw.")},
    {kSteerTls, QT_TRANSLATE_NOOP("portvane", "Beide Verbindungen zum Lanbox werden mit TLS und einem Pre-shared Key verschlüsselt. Der dritte Zustand lässt die Einstellung jedes ausgewählten Eintrags unverändert.")},
    {kSteerIdentity, QT_TRANSLATE_NOOP("portvane", "Der PSK-Bezeichner, den der Lanbox erwartet.")},
    {kSteerKey, QT_TRANSLATE_NOOP("portvane", "Der Pre-shared Key, höchstens 64 Byte, als Hexadezimalwerte oder als Text.")},
    {kSteerHex, QT_TRANSLATE_NOOP("portvane", "Zeigt den Schlüssel als Hexadezimalwerte.")},
    {kSteerText, QT_TRANSLATE_NOOP("portvane", "Zeigt den Schlüssel als Text, wenn er sich so darstellen lässt.")},
    {kSteerPassword, QT_TRANSLATE_NOOP("portvane", "Das System-Passwort des Lanbox, höchstens 39 Zeichen.")},
    {kSteerDescription, QT_TRANSLATE_NOOP("portvane", "Ein freier Text, der in der Liste angezeigt wird.")},
    {kSteerTest, QT_TRANSLATE_NOOP("portvane", "Prüft Adresse, Port und Zugangsdaten direkt am Lanbox.")},
    {kSteerShowHidden, QT_TRANSLATE_NOOP("portvane", "Zeigt den verborgenen Text, wenn er in diesem Dialog eingegeben wurde; gespeicherte Geheimnisse bleiben verborgen.")},
    {kSteerHilite, QT_TRANSLATE_NOOP("portvane", "Einträge, deren Adresse im Bereich liegt, werden hellgelb hinterlegt.")},
    {kSteerFrom, QT_TRANSLATE_NOOP("portvane", "Niedrigste hervorgehobene Adresse.")},
    {kSteerTo, QT_TRANSLATE_NOOP("portvane", "Höchste hervorgehobene Adresse.")},
    {kSteerConnectCom, QT_TRANSLATE_NOOP("portvane", "Der virtuelle COM-Port, der auf diesen Netzwerk-Port zeigen soll.")},
    {kSteerConnectMode, QT_TRANSLATE_NOOP("portvane", "Wie lange die Zuweisung gilt: unbeschränkt, für eine Verbindung oder bis Mitternacht.")},
    // Steerling end.
    {1024, QT_TRANSLATE_NOOP("portvane", "Die virtuellen COM-Ports dieser Konfiguration. Doppelklick oder Leertaste öffnet die "
             "Einstellungen, Entf löscht den Port, die rechte Maustaste zeigt ein Menü. Ein Klick "
             "auf eine Spaltenüberschrift sortiert, ein zweiter kehrt die Reihenfolge um.")},
    {1025, QT_TRANSLATE_NOOP("portvane", "Fügt einen Port hinzu, der mit einem seriellen Anschluss eines Lanbox im Netzwerk "
             "verbunden ist.")},
    {1026, QT_TRANSLATE_NOOP("portvane", "Fügt einen Port mit einem virtuellen LAN-Modem hinzu: Anrufe sind "
             "TCP-Verbindungen zu anderen LAN-Modems.")},
    {1027, QT_TRANSLATE_NOOP("portvane", "Fügt das aktive Ende eines Soft-Links hinzu; es verbindet sich mit einem passiven "
             "Ende auf diesem oder einem anderen Computer.")},
    {1028, QT_TRANSLATE_NOOP("portvane", "Fügt das passive Ende eines Soft-Links hinzu; es wartet auf TCP-Ports auf das aktive "
             "Ende.")},
    {1029, QT_TRANSLATE_NOOP("portvane", "Löscht den ausgewählten Port. Wirksam erst mit \"Übernehmen\" oder \"OK\".")},
    {1030, QT_TRANSLATE_NOOP("portvane", "Öffnet die Einstellungen des ausgewählten Ports.")},
    {1031, QT_TRANSLATE_NOOP("portvane", "Gibt dem ausgewählten Port eine andere COM-Nummer.")},
    {1032, QT_TRANSLATE_NOOP("portvane", "Lädt eine gespeicherte Konfiguration aus einer Datei. Sie ersetzt die Ports dieser "
             "Liste, sobald Sie sie übernehmen.")},
    {1033, QT_TRANSLATE_NOOP("portvane", "Speichert die angezeigte Konfiguration in einer Datei, zum Beispiel als Sicherung "
             "oder für einen anderen Computer.")},
    {1170, QT_TRANSLATE_NOOP("portvane", "Startet Portlens, das alle COM-Ports des Computers zeigt und Konflikte bereinigt.")},
    {1166, QT_TRANSLATE_NOOP("portvane", "Die neue COM-Nummer des Ports. Größere Nummern als die Datenbank des Systems "
             "kennt, werden auf die größte zulässige gesetzt.")},
    {1167, QT_TRANSLATE_NOOP("portvane", "Zeigt, ob die Nummer schon verwendet wird: von einem anderen Port dieser "
             "Konfiguration, von einem fremden Gerät oder als Reservierung.")},
    {1169, QT_TRANSLATE_NOOP("portvane", "Sucht ab der aktuellen Nummer aufwärts die nächste Nummer, die weder vergeben noch "
             "reserviert ist. Ein Signalton zeigt, dass es keine mehr gibt.")},
    {1040, QT_TRANSLATE_NOOP("portvane", "IP-Adresse oder Hostname des Lanbox; 0.0.0.0, wenn das Ziel erst später "
             "zugewiesen wird.")},
    {1041, QT_TRANSLATE_NOOP("portvane", "Der TCP-Datenport des seriellen Anschlusses am Lanbox: 8000 für Anschluss A, 8100 "
             "für B usw.")},
    {1053, QT_TRANSLATE_NOOP("portvane", "Ein freier Text, der in der Portliste angezeigt wird.")},
    {1056, QT_TRANSLATE_NOOP("portvane", "Wenn aktiviert, nimmt das Modem ankommende Verbindungen an.")},
    {1057, QT_TRANSLATE_NOOP("portvane", "TCP-Port für unverschlüsselte ankommende Verbindungen.")},
    {1058, QT_TRANSLATE_NOOP("portvane", "TCP-Port für ankommende TLS-Verbindungen.")},
    {1064, QT_TRANSLATE_NOOP("portvane", "Adresse oder Hostname des passiven Endes.")},
    {1065, QT_TRANSLATE_NOOP("portvane", "TCP-Port des passiven Endes.")},
    {1201, QT_TRANSLATE_NOOP("portvane", "Verbindet sich mit dem TLS-Port des passiven Endes.")},
    {1039, QT_TRANSLATE_NOOP("portvane", "Der Port erhält sein Ziel erst später, zum Beispiel über Steerling. Gespeichert wird dann die Adresse 0.0.0.0.")},
    {1043, QT_TRANSLATE_NOOP("portvane", "Das System-Passwort des Lanbox, falls er eines verlangt (höchstens 39 Zeichen).")},
    {1044, QT_TRANSLATE_NOOP("portvane", "Prüft Adresse, Port, TLS-Zugangsdaten und System-Passwort mit einer Verbindung zum Lanbox. Es wird nichts gespeichert.")},
    {1048, QT_TRANSLATE_NOOP("portvane", "Schaltet die FIFOs des seriellen Bausteins im Lanbox ein.")},
    {1049, QT_TRANSLATE_NOOP("portvane", "Der Treiber bildet das DCD-Signal nach, statt den Wert des Lanbox zu melden.")},
    {1050, QT_TRANSLATE_NOOP("portvane", "Woher das nachgebildete DCD-Signal kommt.")},
    {1051, QT_TRANSLATE_NOOP("portvane", "Der Treiber bildet das RI-Signal nach, statt den Wert des Lanbox zu melden.")},
    {1052, QT_TRANSLATE_NOOP("portvane", "Woher das nachgebildete RI-Signal kommt.")},
    {1054, QT_TRANSLATE_NOOP("portvane", "Liest den Systemnamen des Lanbox aus und übernimmt ihn als Beschreibung.")},
    {1161, QT_TRANSLATE_NOOP("portvane", "Welche Baudraten der Lanbox anbietet. Im Zweifel \"unbekannt\".")},
    {1162, QT_TRANSLATE_NOOP("portvane", "Eine Baudrate, die der Lanbox nicht kennt, wird auf die nächste angebotene gerundet statt abgelehnt.")},
    {1172, QT_TRANSLATE_NOOP("portvane", "Meldet der Lanbox einen benutzerdefinierten Teiler, wird seine Baudrate nie geändert.")},
    {1184, QT_TRANSLATE_NOOP("portvane", "Der ATI-Befehl, dessen Antwort ersetzt wird.")},
    {1185, QT_TRANSLATE_NOOP("portvane", "Der Text, den das Modem auf ATI0 antwortet.")},
    {1186, QT_TRANSLATE_NOOP("portvane", "Das Modem antwortet auf ATI0 mit dem eigenen Text rechts daneben.")},
    {1187, QT_TRANSLATE_NOOP("portvane", "Das Modem antwortet auf den gewählten ATI-Befehl mit dem eigenen Text.")},
    {1189, QT_TRANSLATE_NOOP("portvane", "Daten- und Kommandoverbindung zum Lanbox verwenden TLS mit einem Pre-shared Key.")},
    {1194, QT_TRANSLATE_NOOP("portvane", "Der Pre-shared Key, wie er im Lanbox eingetragen ist: als Hexadezimalzahlen oder als Text.")},
    {1195, QT_TRANSLATE_NOOP("portvane", "Der PSK-Bezeichner, unter dem sich der Port beim Lanbox meldet.")},
    {1196, QT_TRANSLATE_NOOP("portvane", "Zeigt den verborgenen Text, aber nur, wenn er in diesem Dialog eingegeben wurde (das Feld war seit dem Öffnen einmal leer). Sonst ertönt nur ein Signalton.")},
    {1197, QT_TRANSLATE_NOOP("portvane", "Zeigt den verborgenen Text, aber nur, wenn er in diesem Dialog eingegeben wurde (das Feld war seit dem Öffnen einmal leer). Sonst ertönt nur ein Signalton.")},
    {1198, QT_TRANSLATE_NOOP("portvane", "Zeigt den Schlüssel als Hexadezimalzahlen.")},
    {1199, QT_TRANSLATE_NOOP("portvane", "Zeigt den Schlüssel als Text, wenn jedes Byte ein darstellbares Zeichen ist.")},
    {1200, QT_TRANSLATE_NOOP("portvane", "Der Kommandoport: immer der Datenport + 1094.")},
    {1088, QT_TRANSLATE_NOOP("portvane", "Längste Wartezeit auf den Verbindungsaufbau zum Lanbox, in Millisekunden. "
             "Empfohlen: 2000 bis 5000.")},
    {1089, QT_TRANSLATE_NOOP("portvane", "So lange wird gewartet, wenn der Lanbox meldet, dass er belegt ist, in Sekunden. "
             "Empfohlen: 1 bis 60.")},
    {1090, QT_TRANSLATE_NOOP("portvane", "Abstand der Statusabfragen an den Lanbox, in Millisekunden. Empfohlen: 100 bis "
             "2000.")},
    {1091, QT_TRANSLATE_NOOP("portvane", "Bleibt der Lanbox so lange (in Sekunden) eine Antwort schuldig, gilt die Verbindung "
             "als gestört. Empfohlen: 5 bis 30.")},
    {1092, QT_TRANSLATE_NOOP("portvane", "So lange (in Sekunden) werden beim Schließen noch nicht gesendete Daten "
             "ausgegeben. Empfohlen: 1 bis 10.")},
    {1093, QT_TRANSLATE_NOOP("portvane", "Setzt alle Zeiten auf ein bewährtes Profil. Angezeigt wird das Profil, zu dem die "
             "Werte passen.")},
    {1095, QT_TRANSLATE_NOOP("portvane", "Nur für die Fehlersuche; wird hier weder angezeigt noch geändert.")},
    {1120, QT_TRANSLATE_NOOP("portvane", "Nur für die Fehlersuche; wird hier weder angezeigt noch geändert.")},
    {1164, QT_TRANSLATE_NOOP("portvane", "Der Port lässt sich öffnen, auch wenn der Lanbox gerade nicht erreichbar ist; die "
             "Verbindung wird dann im Hintergrund aufgebaut.")},
    {1104, QT_TRANSLATE_NOOP("portvane", "Wie oft der Zustand der seriellen Leitungen am Lanbox abgefragt wird. Regelmäßige "
             "Abfragen werden empfohlen.")},
    {1105, QT_TRANSLATE_NOOP("portvane", "Wann ein Schreibvorgang als abgeschlossen gilt: sofort, nach der Zeit, die die "
             "Baudrate braucht, oder wenn der Lanbox die Ausgabe gemeldet hat.")},
    {1106, QT_TRANSLATE_NOOP("portvane", "Was beim Ende einer Verbindung mit den Einstellungen des seriellen Anschlusses am "
             "Lanbox geschieht.")},
    {1163, QT_TRANSLATE_NOOP("portvane", "Bricht beim Löschen des Sendepuffers auch die Ausgabe im Lanbox ab.")},
    {1110, QT_TRANSLATE_NOOP("portvane", "Was mit neuen Sendedaten geschieht, solange die Verbindung gestört ist.")},
    {1111, QT_TRANSLATE_NOOP("portvane", "Setzt alle Optionen dieser Seite auf ein bewährtes Profil.")},
    {1121, QT_TRANSLATE_NOOP("portvane", "Das LAN-Modem sendet nicht schneller, als es die eingestellte Baudrate erlaubt.")},
    {1122, QT_TRANSLATE_NOOP("portvane", "Daten, die ankommen, während der Port geschlossen ist, werden verworfen.")},
    {1076, QT_TRANSLATE_NOOP("portvane", "Beide Treiber protokollieren nur schwerwiegende Ereignisse: beschädigte "
             "Registry-Daten, fehlende Systemressourcen und unerwartet beendete Verbindungen.")},
    {1181, QT_TRANSLATE_NOOP("portvane", "Beide Treiber starten erst spät beim Hochfahren des Systems.")},
    {1084, QT_TRANSLATE_NOOP("portvane", "Zeigt das Ereignisprotokoll der Treiber.")},
    {1123, QT_TRANSLATE_NOOP("portvane", "Setzt die Optionen dieser Seite auf ihre Standardwerte.")},
    {1136, QT_TRANSLATE_NOOP("portvane", "Version dieses Programms. Ein Klick zeigt die Datei-Eigenschaften.")},
    {1137, QT_TRANSLATE_NOOP("portvane", "System, Architektur und Art des Builds dieses Programms.")},
    {1138, QT_TRANSLATE_NOOP("portvane", "Version des Lanbox-Treibers. Ein Klick zeigt die Datei-Eigenschaften.")},
    {1139, QT_TRANSLATE_NOOP("portvane", "System, Architektur und Art des Builds des Lanbox-Treibers.")},
    {1140, QT_TRANSLATE_NOOP("portvane", "Version des LAN-Modem-Treibers. Ein Klick zeigt die Datei-Eigenschaften.")},
    {1141, QT_TRANSLATE_NOOP("portvane", "System, Architektur und Art des Builds des LAN-Modem-Treibers.")},
    {kButtonOk, QT_TRANSLATE_NOOP("portvane", "Übernimmt alle Änderungen und schließt das Programm.")},
    {kButtonCancel, QT_TRANSLATE_NOOP("portvane", "Schließt das Programm ohne zu übernehmen; bei Änderungen wird gefragt.")},
    {kButtonApply, QT_TRANSLATE_NOOP("portvane", "Speichert die Konfiguration und lässt sie vom Hintergrunddienst "
                     "aktivieren.")},
    {kButtonHelp, QT_TRANSLATE_NOOP("portvane", "Öffnet die Hilfe im Browser.")},
};

// Returns the text of the first row with this number. The scan is linear because the rows are
// grouped by where they are used and not sorted: 32789 stands before 32788 and 1170 before 1169,
// so a binary search would miss entries. Rows can therefore be added wherever they fit best.
const char* Find(const Text* begin, const Text* end, int id) {
  // The range is half open: end lies one past the last row and is compared but not read. An empty
  // range skips the loop, and a number that is not in the table costs one full pass.
  for (const Text* t = begin; t != end; ++t)
    if (t->id == id) return t->german;
  // Null is the only sign of an unknown number. The lookups below test for it before they build a
  // QString, so it does not reach their callers.
  return nullptr;
}

// The name of the language that Tr and HelpText currently deliver. It is returned by reference so
// that InstallLanguage and RemoveLanguage can assign to it. It is only a record: the texts
// themselves depend on the installed translators, so assigning here without changing those would
// make CurrentLanguage disagree with what is shown.
QString& Language() {
  // Starts as "de" because without a translator Qt hands back the German source text. Being static
  // inside the function, the string is constructed on the first call and is ready even for code
  // that runs during static initialisation. Only that construction is protected against concurrent
  // calls; later assignments take no lock, so the language should be switched and read from one
  // thread.
  static QString lang = QStringLiteral("de");
  return lang;
}

// std::begin and std::end take the length from the array itself, so a new row needs no count
// adjusted. A number that has help but no text of its own, such as 1050, gives nullptr here.
const char* FindText(int id) { return Find(std::begin(kTexts), std::end(kTexts), id); }
// The same search over the help table. Numbers without help give nullptr, for example the dialog
// title 101, which exists in kTexts only.
const char* FindHelp(int id) { return Find(std::begin(kHelp), std::end(kHelp), id); }

}  // namespace

// Gives a table text in the installed language; an unknown number gives a null QString, which also
// tests as empty. Nothing is cached and the result is an independent string, so a caption fetched
// before a language switch keeps its old language, and whoever shows it has to call Tr again
// afterwards. Placeholders come back unfilled.
QString Tr(int id) {
  const char* g = FindText(id);
  // Qt looks a text up by context and source text together, so kTextContext has to be the same
  // name as the "portvane" in the table rows; with a different one no row would find its
  // translation. If no installed translator knows the text, translate returns the source text read
  // as UTF-8, so a gap in the catalogue shows German instead of a blank. The test on g keeps an
  // unknown number from reaching Qt as a null source text.
  return g ? QCoreApplication::translate(kTextContext, g) : QString();
}

// Gives the original text whatever language is installed, because it goes straight to the table
// and past the translators. For a text that has no translation the result equals that of Tr.
QString German(int id) {
  const char* g = FindText(id);
  // The table is decoded as UTF-8, the same reading that translate applies to source texts. This
  // matters for the umlauts: "Ö" takes two bytes there, and a Latin-1 conversion would turn it
  // into two wrong characters.
  return g ? QString::fromUtf8(g) : QString();
}

// Tells whether kTexts knows the number, without building a string and independent of the
// language. Help does not count: 1166 has a help text but no caption, so the answer for it is
// false although HelpText(1166) is not empty.
bool HasText(int id) { return FindText(id) != nullptr; }

// Takes the same route as Tr, but through kHelp, so the number of a control leads to both its
// caption and its help: Tr(1025) labels the button and HelpText(1025) explains it. For a control
// without help the result is empty, which a caller can test before it opens a help window.
QString HelpText(int control) {
  const char* g = FindHelp(control);
  // Help texts share the context of the captions, so the one table translator serves both. Many
  // help rows are written as several adjacent literals; the compiler joins them, and the joined
  // text is the key. Splitting a row at another place is therefore harmless, while losing the
  // blank at a seam changes the key.
  return g ? QCoreApplication::translate(kTextContext, g) : QString();
}

// The counterpart of German for the help table, likewise untouched by InstallLanguage. Called for
// each number from HelpIds it yields the source texts a help translation has to cover.
QString GermanHelpText(int control) {
  const char* g = FindHelp(control);
  // The conversion makes a new string on each call, so the result does not point into the table
  // and may be changed freely.
  return g ? QString::fromUtf8(g) : QString();
}

// Fills the placeholders %d, %ld and %s from left to right with args. The letters carry no type
// here: the arguments are finished strings, and each goes to the next placeholder whatever its
// kind, so number formatting is up to the caller. Because only the position counts, a translation
// must keep the placeholders in the order of the German text. The text is taken by value, so the
// caller's string stays as it was.
QString FormatText(QString text, const QStringList& args) {
  // Matches %ld as a whole, so no stray letters are left behind. Numbered markers such as the %1
  // in kSteerTitle do not match and pass through unchanged; those texts need QString::arg. There
  // is no escape: the %d inside "%%d" would be replaced too. The expression is static so that it
  // is compiled once and not on each call.
  static const QRegularExpression placeholder(QStringLiteral("%(ld|d|s)"));
  // Where the next search begins. Everything before this offset is finished and is not looked at
  // again.
  qsizetype from = 0;
  // One round per argument, with one placeholder filled in each. When there are fewer arguments
  // than placeholders, the remaining placeholders simply stay in the text: "%ld - %ld" with the
  // single argument "5" becomes "5 - %ld".
  for (const QString& a : args) {
    // Searches the text as it stands after the earlier replacements, which is why the offset is
    // kept in terms of the changed text. The offset may equal the length, for instance after
    // "COM%d" has become "COM7"; the search then finds nothing.
    QRegularExpressionMatch m = placeholder.match(text, from);
    // No placeholder is left, so surplus arguments are dropped without an error. An empty text,
    // such as Tr gives for an unknown number, also ends here in the first round and is returned
    // empty.
    if (!m.hasMatch()) break;
    // Replaces just the range that was found, not every equal placeholder, since the next %d
    // belongs to the next argument. An empty argument removes its placeholder: "%d Byte%s" becomes
    // "1 Byte" with "1" and "", and "3 Bytes" with "3" and "s".
    text.replace(m.capturedStart(), m.capturedLength(), a);
    // Continues behind the inserted argument, so its length counts and not that of the
    // placeholder: in "COM%d:" the match starts at 3, "12" makes it "COM12:", and the search goes
    // on at 3 + 2 = 5. This also keeps a percent sign inside an argument from being taken for a
    // placeholder. "%s %d" with "%d" and "5" gives "%d %d", then from offset 2 "%d 5"; starting
    // again at 0 would give "5 %d". The text before the match has not moved, so its start is still
    // valid.
    from = m.capturedStart() + a.size();
  }
  return text;
}

// Lists the numbers of kTexts so that a caller can walk the whole table, for example to compare
// German and Tr for each entry. HasText is true for each number in the list. The list is built
// anew on each call and belongs to the caller.
QList<int> TextIds() {
  QList<int> ids;
  // Numbers come in table order, which is not ascending, so a caller that needs them sorted has to
  // sort them. A number entered twice would also be listed twice, although Find only ever reaches
  // its first row.
  for (const Text& t : kTexts) ids << t.id;
  return ids;
}

// The same for kHelp. The two lists overlap but neither contains the other: 1166 is only here and
// 101 only in TextIds, so checking one list does not cover both tables.
QList<int> HelpIds() {
  QList<int> ids;
  // Again in table order, so the entries match the rows of kHelp one to one.
  for (const Text& t : kHelp) ids << t.id;
  return ids;
}

// Picks "de" or "en" from the locale variables of the process. It neither installs anything nor
// looks at the language in use; the result is a value that InstallLanguage accepts. The
// environment is read on each call, so a changed variable takes effect with the next one.
QString LanguageFromEnvironment() {
  // The order is the usual POSIX precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG.
  // Swapping them would let the general LANG win over a language chosen for messages in
  // particular.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // getenv returns null for an unset variable and otherwise a pointer into the environment. The
    // pointer is used at once and not kept, as a later change of the environment could invalidate
    // it.
    const char* v = std::getenv(var);
    // An empty variable counts as unset and passes the decision on to the next one. The first
    // variable with a value decides alone, even if it does not name German: LC_ALL=C with
    // LANG=de_DE.UTF-8 gives "en", while an empty LC_ALL with LANG=de_AT.UTF-8 gives "de". Only
    // the beginning is compared, so country and character set do not matter, but the case of the
    // letters does. Latin-1 accepts any byte, so the conversion cannot fail.
    if (v && *v) return QString::fromLatin1(v).startsWith(QLatin1String("de")) ? "de" : "en";
  }
  // Without any of the variables the choice is English, although the tables themselves are German.
  // A caller that wants the German texts in that case has to ask for "de" itself.
  return "en";
}

// The two catalogues that InstallLanguage may hook into Qt. They are separate objects because
// loading a QTranslator discards what it held before, so a single one could not serve our texts
// and Qt's at the same time.
struct Translators {
  // Loaded for "en" only; the German texts come directly from kTexts and kHelp and need no
  // catalogue.
  QTranslator table;  // the table's English
  // Needed for German as well, since the texts built into Qt are English.
  QTranslator qt;     // Qt's own texts
};
// Gives access to the one pair that installing and removing share. Both must work on the same
// objects, because Qt identifies a translator to be removed by its address.
Translators& InstalledTranslators() {
  // Qt stores only pointers to installed translators and does not take ownership, so the objects
  // have to outlive their installation. A local variable in InstallLanguage would be destroyed on
  // return and the translation would be gone with it.
  static Translators t;
  return t;
}

// Switches the texts to lang and may be called again at any time to change the language. It needs
// an existing application object, because Qt attaches translators to that. The result is false
// only when the built-in English table cannot be loaded; the language then stays "de", so Tr and
// CurrentLanguage still agree. Strings fetched earlier are not updated.
bool InstallLanguage(const QString& lang) {
  // Clears the previous state first. This takes both translators out of use before they are loaded
  // again, so no lookup meets a catalogue that is being exchanged, and it drops the English table
  // when the switch is to German. It also sets the language name to "de", which the early returns
  // below rely on.
  RemoveLanguage();
  Translators& t = InstalledTranslators();
  // Qt's standard buttons and dialogs speak the same language.
  if (t.qt.load(QStringLiteral("qtbase_") + lang,
                QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(&t.qt);
  // Only English has a table, so for any other value the work is done: Tr delivers the German
  // source texts, and RemoveLanguage has already recorded "de". Whether Qt's own catalogue was
  // found does not affect the result; without it Qt's dialogs keep their built-in English.
  if (lang != QLatin1String("en")) return true;
  // Built into the program as a resource, so no installed file can be
  // missing or stale.
  if (!t.table.load(QStringLiteral(":/i18n/portvane_en.qm"))) return false;
  // Reached only with a loaded table. Qt asks the translator installed last first, but the order
  // has no effect on our texts, as they are looked up in a context of their own.
  QCoreApplication::installTranslator(&t.table);
  // Recorded only once the table is in place, so that CurrentLanguage does not report English
  // while Tr still gives German. At this point lang can only be "en".
  Language() = lang;
  return true;
}

// Returns to the state before the first InstallLanguage: our texts are German again and Qt's own
// are back to its built-in English. InstallLanguage calls it at the start of each switch, and it
// can be called on its own or repeatedly. The loaded catalogues stay in memory until the next
// load, but Qt no longer searches them.
void RemoveLanguage() {
  Translators& t = InstalledTranslators();
  // Removing a translator that is not installed does no harm; Qt only reports it through the
  // return value, which is ignored here. The first InstallLanguage depends on this, because
  // nothing is installed at that time.
  QCoreApplication::removeTranslator(&t.table);
  QCoreApplication::removeTranslator(&t.qt);
  // Has to accompany the removal, because from here on Tr finds no translation and gives German.
  Language() = QStringLiteral("de");
}

// Returns a copy, so a caller's value does not change with a later switch. It is either "de" or
// "en": Language() starts as "de", RemoveLanguage sets "de", and InstallLanguage stores its
// argument only after comparing it with "en". After InstallLanguage with any other code the answer
// is thus "de", the language that Tr really gives.
QString CurrentLanguage() { return Language(); }

}  // namespace portvane::apps
