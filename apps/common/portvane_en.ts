<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="de">
<context>
    <name>portvane</name>
    <!-- Steerling. -->
    <message>
        <source>E&amp;igenschaften	Enter</source>
        <translation>P&amp;roperties	Enter</translation>
    </message>
    <message>
        <source>Hinzu&amp;fügen	Strg+I</source>
        <translation>&amp;Add	Ctrl+I</translation>
    </message>
    <message>
        <source>Ver&amp;binden...</source>
        <translation>&amp;Connect...</translation>
    </message>
    <message>
        <source>&amp;Netzwerk durchsuchen	Strg+B</source>
        <translation>Search &amp;network	Ctrl+B</translation>
    </message>
    <message>
        <source>&amp;Registry durchsuchen	F5</source>
        <translation>Search &amp;registry	F5</translation>
    </message>
    <message>
        <source>Adressbereich her&amp;vorheben...</source>
        <translation>&amp;Highlight address range...</translation>
    </message>
    <message>
        <source>&amp;Löschen	Entf</source>
        <translation>&amp;Delete	Del</translation>
    </message>
    <message>
        <source>Löschen &amp;rückgängig	Strg+Z</source>
        <translation>&amp;Undo delete	Ctrl+Z</translation>
    </message>
    <message>
        <source>Alles &amp;markieren	Strg+A</source>
        <translation>Select &amp;all	Ctrl+A</translation>
    </message>
    <message>
        <source>&amp;Kopieren</source>
        <translation>&amp;Copy</translation>
    </message>
    <message>
        <source>&amp;Ausschneiden</source>
        <translation>Cu&amp;t</translation>
    </message>
    <message>
        <source>E&amp;infügen</source>
        <translation>&amp;Paste</translation>
    </message>
    <message>
        <source>&amp;unbeschränkt gültig</source>
        <translation>valid &amp;without limit</translation>
    </message>
    <message>
        <source>&amp;heute gültig</source>
        <translation>valid &amp;today</translation>
    </message>
    <message>
        <source>&amp;einmal gültig</source>
        <translation>valid &amp;once</translation>
    </message>
    <message>
        <source>a&amp;bgelaufen</source>
        <translation>e&amp;xpired</translation>
    </message>
    <message>
        <source>COM-Port ö&amp;ffnen</source>
        <translation>&amp;Open COM port</translation>
    </message>
    <message>
        <source>Zuweisung &amp;aufheben</source>
        <translation>&amp;Remove assignment</translation>
    </message>
    <message>
        <source>&amp;Ziel anzeigen</source>
        <translation>&amp;Show target</translation>
    </message>
    <message>
        <source>Adressbereich hervorheben</source>
        <translation>Highlight address range</translation>
    </message>
    <message>
        <source>Lanbox-Port im Netzwerk</source>
        <translation>Lanbox port on the network</translation>
    </message>
    <message>
        <source>Mit virtuellem COM-Port verbinden</source>
        <translation>Connect to virtual COM port</translation>
    </message>
    <message>
        <source>Steerling

Geräteliste
Steerling Dateien (*.sdl)
.sdl
Steerling.Document
Steerling Geräteliste</source>
        <translation>Steerling

Device list
Steerling files (*.sdl)
.sdl
Steerling.Document
Steerling device list</translation>
    </message>
    <message>
        <source>Unbenannt</source>
        <translation>Untitled</translation>
    </message>
    <message>
        <source>%1 - Steerling</source>
        <translation>%1 - Steerling</translation>
    </message>
    <message>
        <source>&amp;Datei</source>
        <translation>&amp;File</translation>
    </message>
    <message>
        <source>&amp;Bearbeiten</source>
        <translation>&amp;Edit</translation>
    </message>
    <message>
        <source>&amp;Ports</source>
        <translation>&amp;Ports</translation>
    </message>
    <message>
        <source>&amp;Hilfe</source>
        <translation>&amp;Help</translation>
    </message>
    <message>
        <source>&amp;Neu	Strg+N</source>
        <translation>&amp;New	Ctrl+N</translation>
    </message>
    <message>
        <source>Ö&amp;ffnen...	Strg+O</source>
        <translation>&amp;Open...	Ctrl+O</translation>
    </message>
    <message>
        <source>&amp;Speichern	Strg+S</source>
        <translation>&amp;Save	Ctrl+S</translation>
    </message>
    <message>
        <source>&amp;Beenden</source>
        <translation>E&amp;xit</translation>
    </message>
    <message>
        <source>&amp;Direkthilfe	Umschalt+F1</source>
        <translation>&amp;What&apos;s this?	Shift+F1</translation>
    </message>
    <message>
        <source>Ü&amp;ber Steerling...</source>
        <translation>&amp;About Steerling...</translation>
    </message>
    <message>
        <source>Steerling %1
Zuweisung von Lanbox-Zielen an virtuelle COM-Ports.</source>
        <translation>Steerling %1
Assigns Lanbox targets to virtual COM ports.</translation>
    </message>
    <message>
        <source>TCP-Port</source>
        <translation>TCP port</translation>
    </message>
    <message>
        <source>zugewiesen an</source>
        <translation>assigned to</translation>
    </message>
    <message>
        <source>TLS</source>
        <translation>TLS</translation>
    </message>
    <message>
        <source>SysPw</source>
        <translation>SysPw</translation>
    </message>
    <message>
        <source>ja</source>
        <translation>yes</translation>
    </message>
    <message>
        <source>COM%d</source>
        <translation>COM%d</translation>
    </message>
    <message>
        <source>Virtuelle COM-Ports</source>
        <translation>Virtual COM ports</translation>
    </message>
    <message>
        <source>frei verfügbar</source>
        <translation>freely available</translation>
    </message>
    <message>
        <source>mit fester Zieladresse</source>
        <translation>with a fixed target address</translation>
    </message>
    <message>
        <source>Für diesen COM-Port ist kein Zielgerät definiert.</source>
        <translation>No target device is defined for this COM port.</translation>
    </message>
    <message>
        <source>Das Öffnen eines COM-Ports mit abgelaufenen Daten schlägt in jedem Fall fehl.</source>
        <translation>Opening a COM port with expired data fails in any case.</translation>
    </message>
    <message>
        <source>Das zugewiesene Ziel ist gültig, bis es explizit wieder geändert wird.</source>
        <translation>The assigned target is valid until it is changed explicitly.</translation>
    </message>
    <message>
        <source>Das zugewiesene Ziel ist nur für eine Verbindung gültig. Ein Versuch, den COM-Port mehr als einmal zu öffnen, wird fehlschlagen.</source>
        <translation>The assigned target is valid for one connection only. An attempt to open the COM port more than once will fail.</translation>
    </message>
    <message>
        <source>Das zugewiesene Ziel ist nur heute gültig. Ein Versuch, den COM-Port danach zu öffnen, wird fehlschlagen.</source>
        <translation>The assigned target is valid today only. An attempt to open the COM port later will fail.</translation>
    </message>
    <message>
        <source>Steerling kann die vorhandenen Einstellungen für diesen COM-Port nicht überstimmen.</source>
        <translation>Steerling cannot override the existing settings of this COM port.</translation>
    </message>
    <message>
        <source>Fehler bei der Inititalisierung von Windows Sockets.</source>
        <translation>Windows Sockets could not be initialised.</translation>
    </message>
    <message>
        <source>Die ausgewählte Datei entspricht nicht dem erwarteten Format.</source>
        <translation>The selected file does not have the expected format.</translation>
    </message>
    <message>
        <source>Die Datei &quot;%1&quot; kann nicht geöffnet werden.</source>
        <translation>The file &quot;%1&quot; cannot be opened.</translation>
    </message>
    <message>
        <source>Die Datei &quot;%1&quot; ist zu groß für eine Geräteliste (höchstens %2 MB).</source>
        <translation>The file &quot;%1&quot; is too large for a device list (at most %2 MB).</translation>
    </message>
    <message>
        <source>%1 Zeilen der Datei &quot;%2&quot; sind beschädigt und wurden übersprungen.</source>
        <translation>%1 lines of the file &quot;%2&quot; are damaged and were skipped.</translation>
    </message>
    <message>
        <source>Die Datei &quot;%1&quot; kann nicht gespeichert werden:
%2</source>
        <translation>The file &quot;%1&quot; cannot be saved:
%2</translation>
    </message>
    <message>
        <source>Änderungen in &quot;%1&quot; speichern?</source>
        <translation>Save the changes to &quot;%1&quot;?</translation>
    </message>
    <message>
        <source>Dieser Port war noch nicht in Ihrer Liste enthalten.</source>
        <translation>This port was not in your list yet.</translation>
    </message>
    <message>
        <source>Ein virtueller COM-Port ohne Zielgerät ist nicht verwendbar.</source>
        <translation>A virtual COM port without a target device cannot be used.</translation>
    </message>
    <message>
        <source>Fehler beim Öffnen des COM-Ports.
Fehlercode ist %ld: %s</source>
        <translation>Error opening the COM port.
The error code is %ld: %s</translation>
    </message>
    <message>
        <source>Der COM-Port wurde erfolgreich geöffnet (und wird gleich anschließend wieder geschlossen).</source>
        <translation>The COM port was opened successfully (and is closed again right away).</translation>
    </message>
    <message>
        <source>COM%1: die Zuweisung in der Registry ist beschädigt (Wert %2) und wird nicht verwendet.</source>
        <translation>COM%1: the assignment in the registry is damaged (value %2) and is not used.</translation>
    </message>
    <message>
        <source>Netzwerk wird durchsucht; Antworten werden eingetragen, sobald sie eintreffen.</source>
        <translation>Searching the network; replies are entered as they arrive.</translation>
    </message>
    <message>
        <source>Die Zuweisung konnte nicht in die Registry geschrieben werden.</source>
        <translation>The assignment could not be written to the registry.</translation>
    </message>
    <message>
        <source>&amp;Hostname oder IP-Adresse</source>
        <translation>&amp;Host name or IP address</translation>
    </message>
    <message>
        <source>TCP-&amp;Port</source>
        <translation>TCP &amp;port</translation>
    </message>
    <message>
        <source>PSK-B&amp;ezeichner</source>
        <translation>PSK &amp;identity</translation>
    </message>
    <message>
        <source>Pre-shared Ke&amp;y</source>
        <translation>Pre-shared ke&amp;y</translation>
    </message>
    <message>
        <source>System-Pass&amp;wort</source>
        <translation>System pass&amp;word</translation>
    </message>
    <message>
        <source>&amp;Beschreibung</source>
        <translation>&amp;Description</translation>
    </message>
    <message>
        <source>&amp;farbige Markierung für IP-Adressen</source>
        <translation>&amp;colour mark for IP addresses</translation>
    </message>
    <message>
        <source>&amp;von</source>
        <translation>&amp;from</translation>
    </message>
    <message>
        <source>&amp;bis</source>
        <translation>&amp;to</translation>
    </message>
    <message>
        <source>&amp;COM-Port</source>
        <translation>&amp;COM port</translation>
    </message>
    <message>
        <source>&amp;Gültigkeit</source>
        <translation>&amp;Validity</translation>
    </message>
    <message>
        <source>unbeschränkt gültig</source>
        <translation>valid without limit</translation>
    </message>
    <message>
        <source>einmal gültig</source>
        <translation>valid once</translation>
    </message>
    <message>
        <source>heute gültig</source>
        <translation>valid today</translation>
    </message>
    <message>
        <source>Die virtuellen COM-Ports dieses Computers. Ziehen Sie einen Eintrag der Liste auf einen COM-Port, um ihn zuzuweisen; die rechte Maustaste zeigt Gültigkeit, Öffnen und Aufheben.</source>
        <translation>The virtual COM ports of this computer. Drag an entry of the list onto a COM port to assign it; the right mouse button offers validity, open and removal.</translation>
    </message>
    <message>
        <source>Ihre Geräteliste: Netzwerk-Ports von Lanboxen. Doppelklick oder Enter öffnet die Eigenschaften, Entf löscht, Strg+Z holt Gelöschtes zurück. Ein Klick auf eine Spaltenüberschrift sortiert, ein zweiter kehrt die Reihenfolge um.</source>
        <translation>Your device list: network ports of Lanboxes. Double-click or Enter opens the properties, Del deletes, Ctrl+Z brings deleted entries back. A click on a column header sorts, a second one reverses the order.</translation>
    </message>
    <message>
        <source>Hostname oder IP-Adresse des Lanbox. Ein Hostname wird im Hintergrund aufgelöst.</source>
        <translation>Host name or IP address of the Lanbox. A host name is resolved in the background.</translation>
    </message>
    <message>
        <source>TCP-Datenport des seriellen Anschlusses: 8000 für Anschluss A, 8100 für B usw.</source>
        <translation>TCP data port of the serial port: 8000 for port A, 8100 for B and so on.</translation>
    </message>
    <message>
        <source>Beide Verbindungen zum Lanbox werden mit TLS und einem Pre-shared Key verschlüsselt. Der dritte Zustand lässt die Einstellung jedes ausgewählten Eintrags unverändert.</source>
        <translation>Both links to the Lanbox are encrypted with TLS and a pre-shared key. The third state keeps each selected entry&apos;s own setting.</translation>
    </message>
    <message>
        <source>Der PSK-Bezeichner, den der Lanbox erwartet.</source>
        <translation>The PSK identity the Lanbox expects.</translation>
    </message>
    <message>
        <source>Der Pre-shared Key, höchstens 64 Byte, als Hexadezimalwerte oder als Text.</source>
        <translation>The pre-shared key, at most 64 bytes, as hexadecimal values or as text.</translation>
    </message>
    <message>
        <source>Zeigt den Schlüssel als Hexadezimalwerte.</source>
        <translation>Shows the key as hexadecimal values.</translation>
    </message>
    <message>
        <source>Zeigt den Schlüssel als Text, wenn er sich so darstellen lässt.</source>
        <translation>Shows the key as text when it can be shown that way.</translation>
    </message>
    <message>
        <source>Das System-Passwort des Lanbox, höchstens 39 Zeichen.</source>
        <translation>The system password of the Lanbox, at most 39 characters.</translation>
    </message>
    <message>
        <source>Ein freier Text, der in der Liste angezeigt wird.</source>
        <translation>A free text shown in the list.</translation>
    </message>
    <message>
        <source>Prüft Adresse, Port und Zugangsdaten direkt am Lanbox.</source>
        <translation>Checks address, port and credentials at the Lanbox itself.</translation>
    </message>
    <message>
        <source>Zeigt den verborgenen Text, wenn er in diesem Dialog eingegeben wurde; gespeicherte Geheimnisse bleiben verborgen.</source>
        <translation>Shows the hidden text when it was typed in this dialog; stored secrets stay hidden.</translation>
    </message>
    <message>
        <source>Einträge, deren Adresse im Bereich liegt, werden hellgelb hinterlegt.</source>
        <translation>Entries whose address lies in the range get a light yellow background.</translation>
    </message>
    <message>
        <source>Niedrigste hervorgehobene Adresse.</source>
        <translation>Lowest highlighted address.</translation>
    </message>
    <message>
        <source>Höchste hervorgehobene Adresse.</source>
        <translation>Highest highlighted address.</translation>
    </message>
    <message>
        <source>Der virtuelle COM-Port, der auf diesen Netzwerk-Port zeigen soll.</source>
        <translation>The virtual COM port that is to point at this network port.</translation>
    </message>
    <message>
        <source>Wie lange die Zuweisung gilt: unbeschränkt, für eine Verbindung oder bis Mitternacht.</source>
        <translation>How long the assignment holds: without limit, for one connection or until midnight.</translation>
    </message>
    <!-- Steerling end. -->
    <message>
        <source>Inventar</source>
        <translation>Inventory</translation>
    </message>
    <message>
        <source>Timing</source>
        <translation>Timing</translation>
    </message>
    <message>
        <source>Optionen</source>
        <translation>Options</translation>
    </message>
    <message>
        <source>Optionen (2)</source>
        <translation>Options (2)</translation>
    </message>
    <message>
        <source>Info</source>
        <translation>Info</translation>
    </message>
    <message>
        <source>COM%d:</source>
        <translation>COM%d:</translation>
    </message>
    <message>
        <source>%s: Mit Lanbox verbinden</source>
        <translation>%s: Connect to Lanbox</translation>
    </message>
    <message>
        <source>%s: Modem-Eigenschaften</source>
        <translation>%s: Modem properties</translation>
    </message>
    <message>
        <source>%s: Soft-Link, passiver Endpunkt</source>
        <translation>%s: Soft link, passive end</translation>
    </message>
    <message>
        <source>%s: Soft-Link, aktiver Endpunkt</source>
        <translation>%s: Soft link, active end</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>Orvane Portvane</source>
        <translation>Orvane Portvane</translation>
    </message>
    <message>
        <source>Konfigurationsdateien</source>
        <translation>Configuration files</translation>
    </message>
    <message>
        <source>Mi&amp;nimieren</source>
        <translation>Mi&amp;nimize</translation>
    </message>
    <message>
        <source>&amp;Wiederherstellen</source>
        <translation>&amp;Restore</translation>
    </message>
    <message>
        <source>Typ</source>
        <translation>Type</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>IP-Adresse</source>
        <translation>IP address</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>TLS-Port</source>
        <translation>TLS port</translation>
    </message>
    <message>
        <source>Beschreibung</source>
        <translation>Description</translation>
    </message>
    <message>
        <source>deaktiviert (NICHT empfohlen)</source>
        <translation>disabled (NOT recommended)</translation>
    </message>
    <message>
        <source>in regelmäßigem Zeitabstand</source>
        <translation>at regular intervals</translation>
    </message>
    <message>
        <source>bei Bedarf</source>
        <translation>when needed</translation>
    </message>
    <message>
        <source>schnellstmöglich abschließen</source>
        <translation>complete as fast as possible</translation>
    </message>
    <message>
        <source>verzögern gemäß Baudrate</source>
        <translation>delay according to baud rate</translation>
    </message>
    <message>
        <source>serielle Zeichenausgabe verfolgen</source>
        <translation>follow serial output</translation>
    </message>
    <message>
        <source>nichts tun</source>
        <translation>do nothing</translation>
    </message>
    <message>
        <source>alte Port-Parameter wiederherstellen</source>
        <translation>restore old port parameters</translation>
    </message>
    <message>
        <source>Handshake-Signale auf &quot;Stopp&quot;</source>
        <translation>handshake signals to &quot;stop&quot;</translation>
    </message>
    <message>
        <source>ansammeln</source>
        <translation>collect</translation>
    </message>
    <message>
        <source>zurückweisen</source>
        <translation>refuse</translation>
    </message>
    <message>
        <source>wegwerfen</source>
        <translation>discard</translation>
    </message>
    <message>
        <source>elegant</source>
        <translation>elegant</translation>
    </message>
    <message>
        <source>mittel</source>
        <translation>medium</translation>
    </message>
    <message>
        <source>robust</source>
        <translation>robust</translation>
    </message>
    <message>
        <source>Konfigurationsdaten werden verarbeitet</source>
        <translation>Configuration data are being processed</translation>
    </message>
    <message>
        <source>Verarbeitung abgeschlossen</source>
        <translation>Processing complete</translation>
    </message>
    <message>
        <source>Verarbeitung der Konfigurationsdaten fehlgeschlagen</source>
        <translation>Processing the configuration data failed</translation>
    </message>
    <message>
        <source>Abweichende Konfigurationsdaten</source>
        <translation>Differing configuration data</translation>
    </message>
    <message>
        <source>Konflikt mit reservierter Portnummer</source>
        <translation>Conflict with a reserved port number</translation>
    </message>
    <message>
        <source>Datei-Eigenschaften anzeigen...</source>
        <translation>Show file properties...</translation>
    </message>
    <message>
        <source>Installation beschädigt</source>
        <translation>Installation damaged</translation>
    </message>
    <message>
        <source>Was Sie tun können</source>
        <translation>What you can do</translation>
    </message>
    <message>
        <source>Neustart der Kerntreiber fehlgeschlagen, Fehler %d</source>
        <translation>Restarting the core drivers failed, error %d</translation>
    </message>
    <message>
        <source>[keine Fehlerbeschreibung verfügbar]</source>
        <translation>[no error description available]</translation>
    </message>
    <message>
        <source>Fehlerbeschreibung</source>
        <translation>Error description</translation>
    </message>
    <message>
        <source>Die Kerntreiber werden derzeit neu gestartet, das geht normalerweise sehr schnell. Falls nicht, sind noch offene COM-Ports die wahrscheinlichste Ursache.</source>
        <translation>The core drivers are being restarted, which is normally very quick. If not, COM ports that are still open are the most likely cause.</translation>
    </message>
    <message>
        <source>Ihre geänderten Konfigurationsdaten wurden erfolgreich aktiviert.</source>
        <translation>Your changed configuration data have been activated successfully.</translation>
    </message>
    <message>
        <source>Die Konfigurationsdaten stimmen nicht mit den im System vorhandenen Ports überein.</source>
        <translation>The configuration data do not match the ports present in the system.</translation>
    </message>
    <message>
        <source>Die Konfigurationsdaten enthalten Ports, die auf Systemebene nicht vorhanden sind.

Eine mögliche Erklärung wäre, dass jemand diese Ports mit Hilfe des Gerätemanagers gelöscht hat, anstatt über das Konfigurationsprogramm der Portvane.</source>
        <translation>The configuration data contain ports that are not present at system level.

One possible explanation is that someone deleted these ports with the device manager instead of with the Portvane configuration program.</translation>
    </message>
    <message>
        <source>

Starten Sie Portlens, wenn Sie wissen wollen, worin genau die Unterschiede bestehen. Oder klicken Sie erneut auf &quot;Übernehmen&quot;, um die Abweichungen einfach korrigieren zu lassen.</source>
        <translation>

Start Portlens if you want to know what exactly the differences are. Or click &quot;Apply&quot; again to have the differences simply corrected.</translation>
    </message>
    <message>
        <source>Schließen Sie alle Anwendungen, die noch COM-Ports geöffnet halten. Im Zweifelsfall kann das Portlens-Tool helfen, die betreffenden Programme zu identifizieren.

Wenn auch das nicht hilft, starten Sie Windows neu.</source>
        <translation>Close all applications that still hold COM ports open. If in doubt, the Portlens tool can help to identify the programs concerned.

If that does not help either, restart the computer.</translation>
    </message>
    <message>
        <source>Überprüfen Sie das Systemprotokoll in der Ereignisanzeige. Hier sollte sich ein Hinweis auf die Fehlerursache finden lassen.

Möglicherweise ist es ein Problem, das sich durch Neuinstallation der Portvane oder durch Windows-Neustart beheben lässt.</source>
        <translation>Check the system log in the event viewer. It should contain a hint at the cause of the error.

Possibly it is a problem that reinstalling Portvane or restarting the computer solves.</translation>
    </message>
    <message>
        <source>

Falls Sie Administratorrechte haben, können Sie einen Reparaturversuch unternehmen. Wollen Sie?</source>
        <translation>

If you have administrator rights, you can attempt a repair. Do you want to?</translation>
    </message>
    <message>
        <source>Ihre Konfigurationsdaten können derzeit nicht aktiviert werden, da noch COM-Ports offen sind.</source>
        <translation>Your configuration data cannot be activated at the moment because COM ports are still open.</translation>
    </message>
    <message>
        <source>Beim Versuch, die Kerntreiber neu zu starten, ist ein Fehler aufgetreten.</source>
        <translation>An error occurred while trying to restart the core drivers.</translation>
    </message>
    <message>
        <source>Konfigurationsdaten gespeichert. Der Hintergrunddienst, der die Daten weiterverabeitet, wird derzeit anscheinend aber nicht ausgeführt.</source>
        <translation>Configuration data saved. The background service that processes the data does not seem to be running, however.</translation>
    </message>
    <message>
        <source>Änderungen gespeichert, können derzeit aber nicht aktiviert werden, da die Verarbeitung der letzten Änderungen noch nicht abgeschlossen ist. Versuchen Sie es bitte später noch einmal.</source>
        <translation>Changes saved, but they cannot be activated at the moment because processing of the last changes has not finished yet. Please try again later.</translation>
    </message>
    <message>
        <source>Interner Fehler (unerwartete Antwort vom Hintergrunddienst)</source>
        <translation>Internal error (unexpected answer from the background service)</translation>
    </message>
    <message>
        <source>Geänderte Konfigurationsdaten speichern?</source>
        <translation>Save the changed configuration data?</translation>
    </message>
    <message>
        <source>Ein Port namens COM%d ist zur Zeit nicht im System vorhanden, aber in der Datenbank des Gerätemanagers ist diese Nummer als reserviert gekennzeichnet.

Wollen Sie die vorhandene Reservierung überschreiben?</source>
        <translation>A port named COM%d is not present in the system at the moment, but the device manager&apos;s database marks this number as reserved.

Do you want to overwrite the existing reservation?</translation>
    </message>
    <message>
        <source>Bei der Installation der Ports sind Fehler aufgetreten. Eine typische Ursache wäre, insbesondere unter Windows XP, dass der Treiber (der nicht WHQL-zertifiziert ist) abgelehnt wurde.

Klicken Sie ggf. auf &quot;Übernehmen&quot;, um es erneut zu versuchen.</source>
        <translation>Errors occurred while installing the ports. A typical cause would be that the driver was refused.

Click &quot;Apply&quot; if you want to try again.</translation>
    </message>
    <message>
        <source>Der von Ihnen ausgewählte Name COM%d ist bereits einem anderen Gerät zugewiesen:

    %s

ist berechtigt, diese Portnummer zu verwenden. Dieses Gerät ist lediglich zur Zeit nicht an den Computer angeschlossen.

Falls es sich hierbei um Hardware handeln sollte, die Sie auch in Zukunft nicht mehr verwenden wollen, wäre es evtl. sinnvoll, diesen Port zu deinstallieren, z. B. mit Hilfe des Portlens-Tools. Möchten Sie das jetzt versuchen?</source>
        <translation>The name COM%d that you chose is already assigned to another device:

    %s

is entitled to use this port number. This device is merely not connected to the computer at the moment.

If this is hardware that you do not want to use in future either, it may be sensible to uninstall this port, for example with the Portlens tool. Do you want to try that now?</translation>
    </message>
    <message>
        <source>Speichern der Konfigurationsdaten fehlgeschlagen!</source>
        <translation>Saving the configuration data failed!</translation>
    </message>
    <message>
        <source>Ein Kerntreiber der Portvane, der normalerweise installiert sein sollte, fehlt.</source>
        <translation>A Portvane core driver that should normally be installed is missing.</translation>
    </message>
    <message>
        <source>Die normalerweise installierten Kerntreiber der Portvane fehlen.</source>
        <translation>The Portvane core drivers that are normally installed are missing.</translation>
    </message>
    <message>
        <source>Ein zusätzlicher COM-Anschluß kann nicht mehr eingerichtet werden.

Es werden maximal %d COM-Anschlüsse unterstützt. </source>
        <translation>No further COM port can be set up.

At most %d COM ports are supported. </translation>
    </message>
    <message>
        <source>Sie haben die regelmäßigen Statusabfragen deaktiviert. Davon raten wir ab. Manche Anwendungsprogramme, die virtuelle COM-Ports normalerweise problemlos verwenden können, werden jetzt möglicherweise Kommunikationsprobleme bekommen.

Diese Warnung erhalten Sie nur einmal, d. h. die Option wird auch dann übernommen, wenn Sie sie jetzt nicht mehr korrigieren.</source>
        <translation>You have disabled the regular status polls. We advise against this. Some application programs that normally use virtual COM ports without trouble may now get communication problems.

You get this warning only once, i.e. the option is taken even if you do not correct it now.</translation>
    </message>
    <message>
        <source>Ein geänderter Wert (%s) liegt außerhalb des empfohlenen Bereiches (%ld - %ld).

Diese Warnung erhalten Sie nur einmal, d. h. der Wert wird auch dann übernommen, wenn Sie ihn jetzt nicht mehr korrigieren.</source>
        <translation>A changed value (%s) lies outside the recommended range (%ld - %ld).

You get this warning only once, i.e. the value is taken even if you do not correct it now.</translation>
    </message>
    <message>
        <source>vergeben</source>
        <translation>in use</translation>
    </message>
    <message>
        <source>extern vergeben</source>
        <translation>in use elsewhere</translation>
    </message>
    <message>
        <source>reserviert</source>
        <translation>reserved</translation>
    </message>
    <message>
        <source>Installierte virtuelle COM-Po&amp;rts:</source>
        <translation>Installed virtual COM po&amp;rts:</translation>
    </message>
    <message>
        <source>&amp;Lanbox</source>
        <translation>&amp;Lanbox</translation>
    </message>
    <message>
        <source>LAN-&amp;Modem</source>
        <translation>LAN &amp;modem</translation>
    </message>
    <message>
        <source>&amp;Soft-Link, aktiv</source>
        <translation>&amp;Soft link, active</translation>
    </message>
    <message>
        <source>Soft-Link, &amp;passiv</source>
        <translation>Soft link, &amp;passive</translation>
    </message>
    <message>
        <source>&amp;Löschen</source>
        <translation>&amp;Delete</translation>
    </message>
    <message>
        <source>&amp;Einstellungen...</source>
        <translation>S&amp;ettings...</translation>
    </message>
    <message>
        <source>&amp;Nummerierung...</source>
        <translation>&amp;Numbering...</translation>
    </message>
    <message>
        <source>Ö&amp;ffnen...</source>
        <translation>&amp;Open...</translation>
    </message>
    <message>
        <source>Speichern &amp;unter...</source>
        <translation>Save &amp;as...</translation>
    </message>
    <message>
        <source>Portlens-&amp;Tool</source>
        <translation>Portlens &amp;tool</translation>
    </message>
    <message>
        <source>&amp;nächste unbenutzte Nummer</source>
        <translation>&amp;next unused number</translation>
    </message>
    <message>
        <source>IP-Ad&amp;resse/Hostname:</source>
        <translation>IP add&amp;ress/host name:</translation>
    </message>
    <message>
        <source>TCP-&amp;Port:</source>
        <translation>TCP &amp;port:</translation>
    </message>
    <message>
        <source>&amp;Beschreibung (optional):</source>
        <translation>&amp;Description (optional):</translation>
    </message>
    <message>
        <source>kann Anrufe a&amp;nnehmen</source>
        <translation>can a&amp;nswer calls</translation>
    </message>
    <message>
        <source>&amp;unverschlüsselt auf TCP-Port</source>
        <translation>&amp;unencrypted on TCP port</translation>
    </message>
    <message>
        <source>TL&amp;S-Verbindungen auf Port</source>
        <translation>TL&amp;S connections on port</translation>
    </message>
    <message>
        <source>IP-A&amp;dresse/Hostname:</source>
        <translation>IP a&amp;ddress/host name:</translation>
    </message>
    <message>
        <source>TCP-Po&amp;rt:</source>
        <translation>TCP po&amp;rt:</translation>
    </message>
    <message>
        <source>&amp;Verschlüsselung verwenden (SSL/TLS)</source>
        <translation>&amp;Use encryption (SSL/TLS)</translation>
    </message>
    <message>
        <source>Verbindungs&amp;aufbau max.</source>
        <translation>Connection &amp;setup max.</translation>
    </message>
    <message>
        <source>erweiterte Wartezeit bei &quot;&amp;belegt&quot;:</source>
        <translation>extended wait when &quot;&amp;busy&quot;:</translation>
    </message>
    <message>
        <source>Statusab&amp;frage alle...</source>
        <translation>Status po&amp;ll every...</translation>
    </message>
    <message>
        <source>&amp;Watchdog-Timer:</source>
        <translation>&amp;Watchdog timer:</translation>
    </message>
    <message>
        <source>Handshake-Timeout beim Sch&amp;ließen:</source>
        <translation>Handshake timeout on c&amp;losing:</translation>
    </message>
    <message>
        <source>S&amp;tandardprofil:</source>
        <translation>S&amp;tandard profile:</translation>
    </message>
    <message>
        <source>Port öffnen, auch wenn der Lanbox &amp;nicht erreichbar ist</source>
        <translation>Open the port even if the Lanbox is &amp;not reachable</translation>
    </message>
    <message>
        <source>Port&amp;status abfragen</source>
        <translation>Poll port &amp;status</translation>
    </message>
    <message>
        <source>Schreib&amp;vorgänge</source>
        <translation>&amp;Write operations</translation>
    </message>
    <message>
        <source>bei Verbindungs&amp;ende</source>
        <translation>at connection &amp;end</translation>
    </message>
    <message>
        <source>&amp;PURGE_TXCLEAR implementieren</source>
        <translation>Implement &amp;PURGE_TXCLEAR</translation>
    </message>
    <message>
        <source>Bei Verbindungsstörungen...</source>
        <translation>On connection failures...</translation>
    </message>
    <message>
        <source>neue Sende&amp;daten</source>
        <translation>new send &amp;data</translation>
    </message>
    <message>
        <source>Standardprofi&amp;l:</source>
        <translation>Standard profi&amp;le:</translation>
    </message>
    <message>
        <source>beim Senden &amp;Baudrate beachten</source>
        <translation>observe &amp;baud rate when sending</translation>
    </message>
    <message>
        <source>Empfangsdaten bei geschlossenem Port &amp;wegwerfen</source>
        <translation>&amp;discard received data while the port is closed</translation>
    </message>
    <message>
        <source>&amp;reduzierte Protokollierung</source>
        <translation>&amp;reduced logging</translation>
    </message>
    <message>
        <source>&amp;verzögerter Start</source>
        <translation>dela&amp;yed start</translation>
    </message>
    <message>
        <source>&amp;Ereignisanzeige</source>
        <translation>&amp;Event viewer</translation>
    </message>
    <message>
        <source>S&amp;tandard</source>
        <translation>S&amp;tandard</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Abbrechen</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Ü&amp;bernehmen</source>
        <translation>&amp;Apply</translation>
    </message>
    <message>
        <source>Hilfe</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>&amp;Nummerierung</source>
        <translation>&amp;Numbering</translation>
    </message>
    <message>
        <source>&amp;Einstellungen</source>
        <translation>S&amp;ettings</translation>
    </message>
    <message>
        <source>ms</source>
        <translation>ms</translation>
    </message>
    <message>
        <source>s</source>
        <translation>s</translation>
    </message>
    <message>
        <source>Debug-Maske:</source>
        <translation>Debug mask:</translation>
    </message>
    <message>
        <source>Die Reparatur braucht Administratorrechte, die hier nicht angefordert werden können. Führen Sie als root aus:

    %1</source>
        <translation>The repair needs administrator rights, which cannot be requested here. Run as root:

    %1</translation>
    </message>
    <message>
        <source>Das Portlens-Tool ist auf diesem Computer nicht installiert.</source>
        <translation>The Portlens tool is not installed on this computer.</translation>
    </message>
    <message>
        <source>Die Datei &quot;%1&quot; kann nicht gelesen werden.</source>
        <translation>The file &quot;%1&quot; cannot be read.</translation>
    </message>
    <message>
        <source>Die Konfigurationsdatei &quot;%1&quot; ist vorhanden, kann aber nicht gelesen werden. Angezeigt werden die Ports aus der Registry; &quot;Übernehmen&quot; schreibt die Datei neu.</source>
        <translation>The configuration file &quot;%1&quot; exists but cannot be read. The ports of the registry are shown; &quot;Apply&quot; writes the file anew.</translation>
    </message>
    <message>
        <source>Ereignisanzeige - System</source>
        <translation>Event viewer - System</translation>
    </message>
    <message>
        <source>Das Programm &quot;%1&quot; kann nicht gestartet werden.</source>
        <translation>The program &quot;%1&quot; cannot be started.</translation>
    </message>
    <message>
        <source>Eigenschaften von %1</source>
        <translation>Properties of %1</translation>
    </message>
    <message>
        <source>Datei: %1
Größe: %2 Byte
Geändert: %3
Version: %4</source>
        <translation>File: %1
Size: %2 bytes
Modified: %3
Version: %4</translation>
    </message>
    <message>
        <source>(keines)</source>
        <translation>(none)</translation>
    </message>
    <message>
        <source>Konfigurationsprogramm (portdesk)</source>
        <translation>Configuration program (portdesk)</translation>
    </message>
    <message>
        <source>Lanbox-Treiber (vanelink)</source>
        <translation>Lanbox driver (vanelink)</translation>
    </message>
    <message>
        <source>LAN-Modem-Treiber (vanedial)</source>
        <translation>LAN modem driver (vanedial)</translation>
    </message>
    <message>
        <source>aktiv</source>
        <translation>active</translation>
    </message>
    <message>
        <source>Error 0x%1</source>
        <translation>Error 0x%1</translation>
    </message>
    <message>
        <source>Die virtuellen COM-Ports dieser Konfiguration. Doppelklick oder Leertaste öffnet die Einstellungen, Entf löscht den Port, die rechte Maustaste zeigt ein Menü. Ein Klick auf eine Spaltenüberschrift sortiert, ein zweiter kehrt die Reihenfolge um.</source>
        <translation>The virtual COM ports of this configuration. Double click or Space opens the settings, Del deletes the port, the right mouse button shows a menu. A click on a column heading sorts, a second one reverses the order.</translation>
    </message>
    <message>
        <source>Fügt einen Port hinzu, der mit einem seriellen Anschluss eines Lanbox im Netzwerk verbunden ist.</source>
        <translation>Adds a port connected to a serial port of a Lanbox on the network.</translation>
    </message>
    <message>
        <source>Fügt einen Port mit einem virtuellen LAN-Modem hinzu: Anrufe sind TCP-Verbindungen zu anderen LAN-Modems.</source>
        <translation>Adds a port with a virtual LAN modem: calls are TCP connections to other LAN modems.</translation>
    </message>
    <message>
        <source>Fügt das aktive Ende eines Soft-Links hinzu; es verbindet sich mit einem passiven Ende auf diesem oder einem anderen Computer.</source>
        <translation>Adds the active end of a soft link; it connects to a passive end on this or another computer.</translation>
    </message>
    <message>
        <source>Fügt das passive Ende eines Soft-Links hinzu; es wartet auf TCP-Ports auf das aktive Ende.</source>
        <translation>Adds the passive end of a soft link; it waits on TCP ports for the active end.</translation>
    </message>
    <message>
        <source>Löscht den ausgewählten Port. Wirksam erst mit &quot;Übernehmen&quot; oder &quot;OK&quot;.</source>
        <translation>Deletes the selected port. Takes effect with &quot;Apply&quot; or &quot;OK&quot;.</translation>
    </message>
    <message>
        <source>Öffnet die Einstellungen des ausgewählten Ports.</source>
        <translation>Opens the settings of the selected port.</translation>
    </message>
    <message>
        <source>Gibt dem ausgewählten Port eine andere COM-Nummer.</source>
        <translation>Gives the selected port another COM number.</translation>
    </message>
    <message>
        <source>Lädt eine gespeicherte Konfiguration aus einer Datei. Sie ersetzt die Ports dieser Liste, sobald Sie sie übernehmen.</source>
        <translation>Loads a saved configuration from a file. It replaces the ports of this list once you apply it.</translation>
    </message>
    <message>
        <source>Speichert die angezeigte Konfiguration in einer Datei, zum Beispiel als Sicherung oder für einen anderen Computer.</source>
        <translation>Saves the configuration shown to a file, for example as a backup or for another computer.</translation>
    </message>
    <message>
        <source>Startet Portlens, das alle COM-Ports des Computers zeigt und Konflikte bereinigt.</source>
        <translation>Starts Portlens, which shows all COM ports of the computer and resolves conflicts.</translation>
    </message>
    <message>
        <source>Die neue COM-Nummer des Ports. Größere Nummern als die Datenbank des Systems kennt, werden auf die größte zulässige gesetzt.</source>
        <translation>The port&apos;s new COM number. Numbers above what the system&apos;s database knows are set to the greatest allowed one.</translation>
    </message>
    <message>
        <source>Zeigt, ob die Nummer schon verwendet wird: von einem anderen Port dieser Konfiguration, von einem fremden Gerät oder als Reservierung.</source>
        <translation>Shows whether the number is in use already: by another port of this configuration, by a foreign device or as a reservation.</translation>
    </message>
    <message>
        <source>Sucht ab der aktuellen Nummer aufwärts die nächste Nummer, die weder vergeben noch reserviert ist. Ein Signalton zeigt, dass es keine mehr gibt.</source>
        <translation>Searches upwards from the current number for the next number that is neither in use nor reserved. A beep shows that there is none left.</translation>
    </message>
    <message>
        <source>IP-Adresse oder Hostname des Lanbox; 0.0.0.0, wenn das Ziel erst später zugewiesen wird.</source>
        <translation>IP address or host name of the Lanbox; 0.0.0.0 when the target is assigned later.</translation>
    </message>
    <message>
        <source>Der TCP-Datenport des seriellen Anschlusses am Lanbox: 8000 für Anschluss A, 8100 für B usw.</source>
        <translation>The TCP data port of the serial port on the Lanbox: 8000 for port A, 8100 for B and so on.</translation>
    </message>
    <message>
        <source>Ein freier Text, der in der Portliste angezeigt wird.</source>
        <translation>A free text shown in the port list.</translation>
    </message>
    <message>
        <source>Wenn aktiviert, nimmt das Modem ankommende Verbindungen an.</source>
        <translation>When checked, the modem accepts incoming connections.</translation>
    </message>
    <message>
        <source>TCP-Port für unverschlüsselte ankommende Verbindungen.</source>
        <translation>TCP port for unencrypted incoming connections.</translation>
    </message>
    <message>
        <source>TCP-Port für ankommende TLS-Verbindungen.</source>
        <translation>TCP port for incoming TLS connections.</translation>
    </message>
    <message>
        <source>Adresse oder Hostname des passiven Endes.</source>
        <translation>Address or host name of the passive end.</translation>
    </message>
    <message>
        <source>TCP-Port des passiven Endes.</source>
        <translation>TCP port of the passive end.</translation>
    </message>
    <message>
        <source>Verbindet sich mit dem TLS-Port des passiven Endes.</source>
        <translation>Connects to the TLS port of the passive end.</translation>
    </message>
    <message>
        <source>Längste Wartezeit auf den Verbindungsaufbau zum Lanbox, in Millisekunden. Empfohlen: 2000 bis 5000.</source>
        <translation>Longest wait for the connection to the Lanbox, in milliseconds. Recommended: 2000 to 5000.</translation>
    </message>
    <message>
        <source>So lange wird gewartet, wenn der Lanbox meldet, dass er belegt ist, in Sekunden. Empfohlen: 1 bis 60.</source>
        <translation>How long to wait when the Lanbox reports that it is busy, in seconds. Recommended: 1 to 60.</translation>
    </message>
    <message>
        <source>Abstand der Statusabfragen an den Lanbox, in Millisekunden. Empfohlen: 100 bis 2000.</source>
        <translation>Interval of the status polls to the Lanbox, in milliseconds. Recommended: 100 to 2000.</translation>
    </message>
    <message>
        <source>Bleibt der Lanbox so lange (in Sekunden) eine Antwort schuldig, gilt die Verbindung als gestört. Empfohlen: 5 bis 30.</source>
        <translation>If the Lanbox owes an answer this long (in seconds), the connection counts as broken. Recommended: 5 to 30.</translation>
    </message>
    <message>
        <source>So lange (in Sekunden) werden beim Schließen noch nicht gesendete Daten ausgegeben. Empfohlen: 1 bis 10.</source>
        <translation>How long (in seconds) data not yet sent are still put out when closing. Recommended: 1 to 10.</translation>
    </message>
    <message>
        <source>Setzt alle Zeiten auf ein bewährtes Profil. Angezeigt wird das Profil, zu dem die Werte passen.</source>
        <translation>Sets all times to a proven profile. The profile that the values match is shown.</translation>
    </message>
    <message>
        <source>Nur für die Fehlersuche; wird hier weder angezeigt noch geändert.</source>
        <translation>For troubleshooting only; neither shown nor changed here.</translation>
    </message>
    <message>
        <source>Der Port lässt sich öffnen, auch wenn der Lanbox gerade nicht erreichbar ist; die Verbindung wird dann im Hintergrund aufgebaut.</source>
        <translation>The port can be opened even while the Lanbox cannot be reached; the connection is then set up in the background.</translation>
    </message>
    <message>
        <source>Wie oft der Zustand der seriellen Leitungen am Lanbox abgefragt wird. Regelmäßige Abfragen werden empfohlen.</source>
        <translation>How often the state of the serial lines on the Lanbox is polled. Regular polls are recommended.</translation>
    </message>
    <message>
        <source>Wann ein Schreibvorgang als abgeschlossen gilt: sofort, nach der Zeit, die die Baudrate braucht, oder wenn der Lanbox die Ausgabe gemeldet hat.</source>
        <translation>When a write counts as complete: at once, after the time the baud rate needs, or when the Lanbox has reported the output.</translation>
    </message>
    <message>
        <source>Was beim Ende einer Verbindung mit den Einstellungen des seriellen Anschlusses am Lanbox geschieht.</source>
        <translation>What happens to the settings of the serial port on the Lanbox when a connection ends.</translation>
    </message>
    <message>
        <source>Bricht beim Löschen des Sendepuffers auch die Ausgabe im Lanbox ab.</source>
        <translation>Purging the transmit buffer also stops the output in the Lanbox.</translation>
    </message>
    <message>
        <source>Was mit neuen Sendedaten geschieht, solange die Verbindung gestört ist.</source>
        <translation>What happens to new send data while the connection is broken.</translation>
    </message>
    <message>
        <source>Setzt alle Optionen dieser Seite auf ein bewährtes Profil.</source>
        <translation>Sets all options of this page to a proven profile.</translation>
    </message>
    <message>
        <source>Das LAN-Modem sendet nicht schneller, als es die eingestellte Baudrate erlaubt.</source>
        <translation>The LAN modem sends no faster than the baud rate set allows.</translation>
    </message>
    <message>
        <source>Daten, die ankommen, während der Port geschlossen ist, werden verworfen.</source>
        <translation>Data arriving while the port is closed are discarded.</translation>
    </message>
    <message>
        <source>Beide Treiber protokollieren nur schwerwiegende Ereignisse: beschädigte Registry-Daten, fehlende Systemressourcen und unerwartet beendete Verbindungen.</source>
        <translation>Both drivers log only serious events: damaged registry data, missing system resources and connections that ended unexpectedly.</translation>
    </message>
    <message>
        <source>Beide Treiber starten erst spät beim Hochfahren des Systems.</source>
        <translation>Both drivers start late while the system boots.</translation>
    </message>
    <message>
        <source>Zeigt das Ereignisprotokoll der Treiber.</source>
        <translation>Shows the drivers&apos; event log.</translation>
    </message>
    <message>
        <source>Setzt die Optionen dieser Seite auf ihre Standardwerte.</source>
        <translation>Sets the options of this page to their defaults.</translation>
    </message>
    <message>
        <source>Version dieses Programms. Ein Klick zeigt die Datei-Eigenschaften.</source>
        <translation>Version of this program. A click shows the file properties.</translation>
    </message>
    <message>
        <source>System, Architektur und Art des Builds dieses Programms.</source>
        <translation>System, architecture and kind of build of this program.</translation>
    </message>
    <message>
        <source>Version des Lanbox-Treibers. Ein Klick zeigt die Datei-Eigenschaften.</source>
        <translation>Version of the Lanbox driver. A click shows the file properties.</translation>
    </message>
    <message>
        <source>System, Architektur und Art des Builds des Lanbox-Treibers.</source>
        <translation>System, architecture and kind of build of the Lanbox driver.</translation>
    </message>
    <message>
        <source>Version des LAN-Modem-Treibers. Ein Klick zeigt die Datei-Eigenschaften.</source>
        <translation>Version of the LAN modem driver. A click shows the file properties.</translation>
    </message>
    <message>
        <source>System, Architektur und Art des Builds des LAN-Modem-Treibers.</source>
        <translation>System, architecture and kind of build of the LAN modem driver.</translation>
    </message>
    <message>
        <source>Übernimmt alle Änderungen und schließt das Programm.</source>
        <translation>Applies all changes and closes the program.</translation>
    </message>
    <message>
        <source>Schließt das Programm ohne zu übernehmen; bei Änderungen wird gefragt.</source>
        <translation>Closes the program without applying; with changes it asks first.</translation>
    </message>
    <message>
        <source>Speichert die Konfiguration und lässt sie vom Hintergrunddienst aktivieren.</source>
        <translation>Saves the configuration and has the background service activate it.</translation>
    </message>
    <message>
        <source>Öffnet die Hilfe im Browser.</source>
        <translation>Opens the help in the browser.</translation>
    </message>
    <message>
        <source>ständig aus</source>
        <translation>always off</translation>
    </message>
    <message>
        <source>folgt DSR</source>
        <translation>follows DSR</translation>
    </message>
    <message>
        <source>folgt CTS</source>
        <translation>follows CTS</translation>
    </message>
    <message>
        <source>ständig ein</source>
        <translation>always on</translation>
    </message>
    <message>
        <source>Zugangsdaten erfolgreich überprüft.</source>
        <translation>Credentials checked successfully.</translation>
    </message>
    <message>
        <source>Die hier eingegebenen Hexadezimalwerte lassen sich nicht als Text darstellen.</source>
        <translation>The hexadecimal values entered here cannot be shown as text.</translation>
    </message>
    <message>
        <source>Fehler beim TLS-Handshake. Dieser Port ist anscheinend nicht für TLS-Verschlüsselung konfiguriert.</source>
        <translation>TLS handshake failed. This port does not seem to be configured for TLS encryption.</translation>
    </message>
    <message>
        <source>Der PSK-Bezeichner darf nicht leer sein.</source>
        <translation>The PSK identity must not be empty.</translation>
    </message>
    <message>
        <source>TLS-Handshake fehlgeschlagen. Wahrscheinlich stimmen der eingegebene Pre-shared Key und/oder der PSK-Bezeichner nicht.</source>
        <translation>TLS handshake failed. The pre-shared key and/or the PSK identity entered are probably wrong.</translation>
    </message>
    <message>
        <source>Dieser Port verwendet offenbar TLS-Verschlüsselung. Bitte aktivieren Sie hier die entsprechende Option und geben Sie die zugehörigen Zugangsdaten ein (Pre-shared Key und PSK-Bezeichner).</source>
        <translation>This port apparently uses TLS encryption. Please switch on the corresponding option here and enter the matching credentials (pre-shared key and PSK identity).</translation>
    </message>
    <message>
        <source>Für diesen Lanbox ist ein System-Passwort erforderlich.</source>
        <translation>This Lanbox requires a system password.</translation>
    </message>
    <message>
        <source>Das scheint nicht das System-Passwort zu sein, das dieser Lanbox erwartet.</source>
        <translation>This does not seem to be the system password this Lanbox expects.</translation>
    </message>
    <message>
        <source>'%s' ist weder eine IP-Adresse noch ein gültiger Hostname.</source>
        <translation>'%s' is neither an IP address nor a valid host name.</translation>
    </message>
    <message>
        <source>Adressauflösung fehlgeschlagen</source>
        <translation>Address resolution failed</translation>
    </message>
    <message>
        <source>Verbindungsaufbau abgewiesen. Möglicherweise ist der Lanbox zur Zeit belegt.</source>
        <translation>Connection refused. The Lanbox may be busy at the moment.</translation>
    </message>
    <message>
        <source>Verbindungsaufbau abgewiesen. Der Lanbox ist möglicherweise belegt, oder vielleicht stimmt die ausgewählte Portnummer nicht.</source>
        <translation>Connection refused. The Lanbox may be busy, or the port number chosen may be wrong.</translation>
    </message>
    <message>
        <source>Unerwartete Antwort vom Lanbox, %d Byte%s</source>
        <translation>Unexpected answer from the Lanbox, %d bytes%s</translation>
    </message>
    <message>
        <source>Verbindung zum Kommandoport (%d) hergestellt, aber auf dem Datenport (%d) abgewiesen.</source>
        <translation>Connected to the command port (%d), but refused on the data port (%d).</translation>
    </message>
    <message>
        <source>Keine Reaktion beim Verbindungsversuch auf Port %d. Das ist ungewöhnlich, weil unter der gleichen IP-Adresse eine Verbindung auf Port %d %s wurde.

Möglicherweise ist dies gar kein Lanbox, oder einzelne Ports werden durch eine Art Firewall blockiert.</source>
        <translation>No reaction to the connection attempt on port %d. This is unusual, because at the same IP address a connection on port %d was %s.

Perhaps this is not a Lanbox at all, or single ports are blocked by some kind of firewall.</translation>
    </message>
    <message>
        <source>akzeptiert</source>
        <translation>accepted</translation>
    </message>
    <message>
        <source>explizit abgewiesen</source>
        <translation>explicitly refused</translation>
    </message>
    <message>
        <source>&amp;Ziel erst später auswählen</source>
        <translation>&amp;Choose the target later</translation>
    </message>
    <message>
        <source>System-Pass&amp;wort:</source>
        <translation>System pass&amp;word:</translation>
    </message>
    <message>
        <source>Eingaben &amp;testen</source>
        <translation>&amp;Test input</translation>
    </message>
    <message>
        <source>FIFOs a&amp;ktivieren</source>
        <translation>Ena&amp;ble FIFOs</translation>
    </message>
    <message>
        <source>&amp;DCD:</source>
        <translation>&amp;DCD:</translation>
    </message>
    <message>
        <source>R&amp;I:</source>
        <translation>R&amp;I:</translation>
    </message>
    <message>
        <source>Aus&amp;lesen</source>
        <translation>Re&amp;ad</translation>
    </message>
    <message>
        <source>Verfügbare Ba&amp;udraten</source>
        <translation>Available ba&amp;ud rates</translation>
    </message>
    <message>
        <source>auf &amp;nächste Baudrate runden</source>
        <translation>round to the &amp;nearest baud rate</translation>
    </message>
    <message>
        <source>benutzerde&amp;finierte Baudrate verwenden</source>
        <translation>use a cust&amp;om baud rate</translation>
    </message>
    <message>
        <source>&amp;AT I0 :</source>
        <translation>&amp;AT I0 :</translation>
    </message>
    <message>
        <source>A&amp;T</source>
        <translation>A&amp;T</translation>
    </message>
    <message>
        <source>&amp;verschlüsselte Verbindung (TLS-PSK)</source>
        <translation>encrypted connection (TLS-PS&amp;K)</translation>
    </message>
    <message>
        <source>Pre-shared Ke&amp;y:</source>
        <translation>Pre-shared ke&amp;y:</translation>
    </message>
    <message>
        <source>PSK-B&amp;ezeichner:</source>
        <translation>PSK id&amp;entity:</translation>
    </message>
    <message>
        <source>Verborgenen Eingabetext anzeigen</source>
        <translation>Show hidden input text</translation>
    </message>
    <message>
        <source>&amp;Hex</source>
        <translation>&amp;Hex</translation>
    </message>
    <message>
        <source>Te&amp;xt</source>
        <translation>Te&amp;xt</translation>
    </message>
    <message>
        <source>/</source>
        <translation>/</translation>
    </message>
    <message>
        <source>300 - 57600 Baud</source>
        <translation>300 - 57600 baud</translation>
    </message>
    <message>
        <source>50 - 230400 Baud</source>
        <translation>50 - 230400 baud</translation>
    </message>
    <message>
        <source>unbekannt</source>
        <translation>unknown</translation>
    </message>
    <message>
        <source>Ziel</source>
        <translation>Target</translation>
    </message>
    <message>
        <source>Zugangsdaten</source>
        <translation>Credentials</translation>
    </message>
    <message>
        <source>Serieller Anschluss</source>
        <translation>Serial port</translation>
    </message>
    <message>
        <source>Statussimulation</source>
        <translation>Status simulation</translation>
    </message>
    <message>
        <source>Eigene Antworten</source>
        <translation>Own answers</translation>
    </message>
    <message>
        <source>Der Port erhält sein Ziel erst später, zum Beispiel über Steerling. Gespeichert wird dann die Adresse 0.0.0.0.</source>
        <translation>The port gets its target later, for example through Steerling. The address 0.0.0.0 is stored then.</translation>
    </message>
    <message>
        <source>Das System-Passwort des Lanbox, falls er eines verlangt (höchstens 39 Zeichen).</source>
        <translation>The Lanbox's system password, if it asks for one (at most 39 characters).</translation>
    </message>
    <message>
        <source>Prüft Adresse, Port, TLS-Zugangsdaten und System-Passwort mit einer Verbindung zum Lanbox. Es wird nichts gespeichert.</source>
        <translation>Checks address, port, TLS credentials and system password with a connection to the Lanbox. Nothing is stored.</translation>
    </message>
    <message>
        <source>Schaltet die FIFOs des seriellen Bausteins im Lanbox ein.</source>
        <translation>Switches on the FIFOs of the serial chip in the Lanbox.</translation>
    </message>
    <message>
        <source>Der Treiber bildet das DCD-Signal nach, statt den Wert des Lanbox zu melden.</source>
        <translation>The driver simulates the DCD signal instead of reporting the Lanbox's value.</translation>
    </message>
    <message>
        <source>Woher das nachgebildete DCD-Signal kommt.</source>
        <translation>Where the simulated DCD signal comes from.</translation>
    </message>
    <message>
        <source>Der Treiber bildet das RI-Signal nach, statt den Wert des Lanbox zu melden.</source>
        <translation>The driver simulates the RI signal instead of reporting the Lanbox's value.</translation>
    </message>
    <message>
        <source>Woher das nachgebildete RI-Signal kommt.</source>
        <translation>Where the simulated RI signal comes from.</translation>
    </message>
    <message>
        <source>Liest den Systemnamen des Lanbox aus und übernimmt ihn als Beschreibung.</source>
        <translation>Reads the Lanbox's system name and takes it as the description.</translation>
    </message>
    <message>
        <source>Welche Baudraten der Lanbox anbietet. Im Zweifel &quot;unbekannt&quot;.</source>
        <translation>Which baud rates the Lanbox offers. If in doubt, &quot;unknown&quot;.</translation>
    </message>
    <message>
        <source>Eine Baudrate, die der Lanbox nicht kennt, wird auf die nächste angebotene gerundet statt abgelehnt.</source>
        <translation>A baud rate the Lanbox does not know is rounded to the nearest offered one instead of being refused.</translation>
    </message>
    <message>
        <source>Meldet der Lanbox einen benutzerdefinierten Teiler, wird seine Baudrate nie geändert.</source>
        <translation>When the Lanbox reports a custom divisor, its baud rate is never changed.</translation>
    </message>
    <message>
        <source>Der ATI-Befehl, dessen Antwort ersetzt wird.</source>
        <translation>The ATI command whose answer is replaced.</translation>
    </message>
    <message>
        <source>Der Text, den das Modem auf ATI0 antwortet.</source>
        <translation>The text the modem answers to ATI0.</translation>
    </message>
    <message>
        <source>Das Modem antwortet auf ATI0 mit dem eigenen Text rechts daneben.</source>
        <translation>The modem answers ATI0 with the own text beside it.</translation>
    </message>
    <message>
        <source>Das Modem antwortet auf den gewählten ATI-Befehl mit dem eigenen Text.</source>
        <translation>The modem answers the chosen ATI command with the own text.</translation>
    </message>
    <message>
        <source>Daten- und Kommandoverbindung zum Lanbox verwenden TLS mit einem Pre-shared Key.</source>
        <translation>Data and command connection to the Lanbox use TLS with a pre-shared key.</translation>
    </message>
    <message>
        <source>Der Pre-shared Key, wie er im Lanbox eingetragen ist: als Hexadezimalzahlen oder als Text.</source>
        <translation>The pre-shared key as it is set in the Lanbox: as hexadecimal numbers or as text.</translation>
    </message>
    <message>
        <source>Der PSK-Bezeichner, unter dem sich der Port beim Lanbox meldet.</source>
        <translation>The PSK identity under which the port introduces itself to the Lanbox.</translation>
    </message>
    <message>
        <source>Zeigt den verborgenen Text, aber nur, wenn er in diesem Dialog eingegeben wurde (das Feld war seit dem Öffnen einmal leer). Sonst ertönt nur ein Signalton.</source>
        <translation>Shows the hidden text, but only when it was typed in this dialog (the field was empty at some time since it opened). Otherwise it only beeps.</translation>
    </message>
    <message>
        <source>Zeigt den Schlüssel als Hexadezimalzahlen.</source>
        <translation>Shows the key as hexadecimal numbers.</translation>
    </message>
    <message>
        <source>Zeigt den Schlüssel als Text, wenn jedes Byte ein darstellbares Zeichen ist.</source>
        <translation>Shows the key as text when every byte is a printable character.</translation>
    </message>
    <message>
        <source>Der Kommandoport: immer der Datenport + 1094.</source>
        <translation>The command port: always the data port + 1094.</translation>
    </message>
</context>
</TS>
