/* Telvane's call totals for Firebird 3, applied by create-db after firebird.sql (and to
   an existing database that lacks them, followed by firebird-totals-fill.sql). */

/* Each number's calls totalled over all time (LogMonth 0) and per calendar month (LogMonth
   year * 100 + month, as 202411), kept by the trigger TSyslog_Totals in the same
   transaction as the call rows, whoever writes them: the summary reads these instead of
   every call. Calls counts every call, CallsS the outgoing ("S") and CallsR the incoming
   ("R"); Charges sums the charges of 0 or more (-1 is a charge the router did not give as
   a number), Charged counts those charges, so a sum over none shows as no charge. Calls
   whose TelNo is NULL are never counted, nor are they here; a call without a time counts
   for all time only. */
CREATE TABLE TSyslogTotal (
    LogMonth    INTEGER NOT NULL,
    TelNo       VARCHAR(64) NOT NULL,
    Calls       INTEGER NOT NULL,
    Charges     BIGINT NOT NULL,
    Charged     INTEGER NOT NULL,
    CallsS      INTEGER NOT NULL,
    ChargesS    BIGINT NOT NULL,
    ChargedS    INTEGER NOT NULL,
    CallsR      INTEGER NOT NULL,
    ChargesR    BIGINT NOT NULL,
    ChargedR    INTEGER NOT NULL,
    CONSTRAINT PK_TSyslogTotal PRIMARY KEY (LogMonth, TelNo)
);

SET TERM ^ ;

/* Adds one call's share (Calls -1 and negative charges take one away) to its number's
   totals, all time and of its month; a total left with no calls goes. */
CREATE PROCEDURE TSyslog_AddTotals (TelNo VARCHAR(64), LogDate TIMESTAMP, SR VARCHAR(1),
                                    Calls INTEGER, Charges BIGINT, Charged INTEGER)
AS
    DECLARE S INTEGER;
    DECLARE R INTEGER;
    DECLARE LogMonth INTEGER = 0;
BEGIN
    IF (TelNo IS NULL) THEN
        EXIT;
    S = IIF(SR = 'S', 1, 0);
    R = IIF(SR = 'R', 1, 0);
    WHILE (LogMonth IS NOT NULL) DO
    BEGIN
        UPDATE TSyslogTotal SET Calls = Calls + :Calls, Charges = Charges + :Charges,
            Charged = Charged + :Charged, CallsS = CallsS + :S * :Calls,
            ChargesS = ChargesS + :S * :Charges, ChargedS = ChargedS + :S * :Charged,
            CallsR = CallsR + :R * :Calls, ChargesR = ChargesR + :R * :Charges,
            ChargedR = ChargedR + :R * :Charged
            WHERE LogMonth = :LogMonth AND TelNo = :TelNo;
        IF (ROW_COUNT = 0) THEN
        BEGIN
            INSERT INTO TSyslogTotal VALUES (:LogMonth, :TelNo, :Calls, :Charges, :Charged,
                :S * :Calls, :S * :Charges, :S * :Charged, :R * :Calls, :R * :Charges,
                :R * :Charged);
            /* Another writer's transaction added this total after the update looked and
               has committed it since (the insert waited for it): add to that one. */
            WHEN GDSCODE unique_key_violation, GDSCODE no_dup DO
                UPDATE TSyslogTotal SET Calls = Calls + :Calls, Charges = Charges + :Charges,
                    Charged = Charged + :Charged, CallsS = CallsS + :S * :Calls,
                    ChargesS = ChargesS + :S * :Charges, ChargedS = ChargedS + :S * :Charged,
                    CallsR = CallsR + :R * :Calls, ChargesR = ChargesR + :R * :Charges,
                    ChargedR = ChargedR + :R * :Charged
                    WHERE LogMonth = :LogMonth AND TelNo = :TelNo;
        END
        ELSE IF (Calls < 0) THEN
            DELETE FROM TSyslogTotal WHERE LogMonth = :LogMonth AND TelNo = :TelNo AND Calls = 0;
        /* All time first, then the call's month; none for a call without a time. */
        IF (LogMonth = 0) THEN
            LogMonth = EXTRACT(YEAR FROM LogDate) * 100 + EXTRACT(MONTH FROM LogDate);
        ELSE
            LogMonth = NULL;
    END
END^

/* After TSyslog_WholeSeconds: the month is that of the time as stored. A charge filled
   in (the daemon's update) changes only the charge columns of the call's totals. */
CREATE TRIGGER TSyslog_Totals FOR TSyslog ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 0 AS
    DECLARE OldCharge INTEGER = 0;
    DECLARE OldCharged INTEGER = 0;
    DECLARE NewCharge INTEGER = 0;
    DECLARE NewCharged INTEGER = 0;
BEGIN
    IF (NOT INSERTING AND OLD.Charge >= 0) THEN
    BEGIN
        OldCharge = OLD.Charge;
        OldCharged = 1;
    END
    IF (NOT DELETING AND NEW.Charge >= 0) THEN
    BEGIN
        NewCharge = NEW.Charge;
        NewCharged = 1;
    END
    IF (UPDATING AND NEW.TelNo IS NOT DISTINCT FROM OLD.TelNo
        AND NEW.SR IS NOT DISTINCT FROM OLD.SR
        AND (NEW.LogDate IS NULL AND OLD.LogDate IS NULL
             OR EXTRACT(YEAR FROM NEW.LogDate) = EXTRACT(YEAR FROM OLD.LogDate)
                AND EXTRACT(MONTH FROM NEW.LogDate) = EXTRACT(MONTH FROM OLD.LogDate))) THEN
    BEGIN
        IF (NewCharge <> OldCharge OR NewCharged <> OldCharged) THEN
            EXECUTE PROCEDURE TSyslog_AddTotals (NEW.TelNo, NEW.LogDate, NEW.SR, 0,
                NewCharge - OldCharge, NewCharged - OldCharged);
        EXIT;
    END
    IF (NOT INSERTING) THEN
        EXECUTE PROCEDURE TSyslog_AddTotals (OLD.TelNo, OLD.LogDate, OLD.SR, -1, -OldCharge,
            -OldCharged);
    IF (NOT DELETING) THEN
        EXECUTE PROCEDURE TSyslog_AddTotals (NEW.TelNo, NEW.LogDate, NEW.SR, 1, NewCharge,
            NewCharged);
END^

SET TERM ; ^

/* The totals are the trigger's to write, whichever user's statement fires it. */
GRANT SELECT, INSERT, UPDATE, DELETE ON TSyslogTotal TO PROCEDURE TSyslog_AddTotals;
GRANT EXECUTE ON PROCEDURE TSyslog_AddTotals TO TRIGGER TSyslog_Totals;
