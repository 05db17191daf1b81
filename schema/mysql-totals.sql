-- Telvane's call totals for MySQL / MariaDB, applied by create-db after mysql.sql (and to
-- an existing database that lacks them, followed by mysql-totals-fill.sql).

-- Each number's calls totalled over all time (LogMonth 0) and per calendar month (LogMonth
-- year * 100 + month, as 202411), kept by the triggers on TSyslog in the same transaction
-- as the call rows, whoever writes them: the summary reads these instead of every call.
-- Calls counts every call, CallsS the outgoing ("S") and CallsR the incoming ("R");
-- Charges sums the charges of 0 or more (-1 is a charge the router did not give as a
-- number), Charged counts those charges, so a sum over none shows as no charge. Calls
-- whose TelNo is NULL are never counted, nor are they here; a call without a time counts
-- for all time only.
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
    PRIMARY KEY (LogMonth, TelNo)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_bin;

-- Adds one call's share (Calls -1 and negative charges take one away) to its number's
-- totals, all time and of its month; a total left with no calls goes. Both totals go in
-- one statement: in a trigger each statement costs more than the row it writes, and the
-- daemon's inserts pay it for every call.
DELIMITER //
CREATE PROCEDURE TSyslog_AddTotals(pTelNo VARCHAR(64), pLogDate DATETIME, pSR VARCHAR(1),
                                   pCalls INTEGER, pCharges BIGINT, pCharged INTEGER)
BEGIN
    DECLARE s INTEGER DEFAULT IF(pSR = 'S', 1, 0);
    DECLARE r INTEGER DEFAULT IF(pSR = 'R', 1, 0);
    DECLARE m INTEGER DEFAULT EXTRACT(YEAR_MONTH FROM pLogDate);
    IF pTelNo IS NOT NULL THEN
        IF m IS NULL THEN
            INSERT INTO TSyslogTotal VALUES (0, pTelNo, pCalls, pCharges, pCharged, s * pCalls,
                s * pCharges, s * pCharged, r * pCalls, r * pCharges, r * pCharged)
            ON DUPLICATE KEY UPDATE Calls = Calls + pCalls, Charges = Charges + pCharges,
                Charged = Charged + pCharged, CallsS = CallsS + s * pCalls,
                ChargesS = ChargesS + s * pCharges, ChargedS = ChargedS + s * pCharged,
                CallsR = CallsR + r * pCalls, ChargesR = ChargesR + r * pCharges,
                ChargedR = ChargedR + r * pCharged;
        ELSE
            INSERT INTO TSyslogTotal VALUES (0, pTelNo, pCalls, pCharges, pCharged, s * pCalls,
                s * pCharges, s * pCharged, r * pCalls, r * pCharges, r * pCharged),
                (m, pTelNo, pCalls, pCharges, pCharged, s * pCalls,
                s * pCharges, s * pCharged, r * pCalls, r * pCharges, r * pCharged)
            ON DUPLICATE KEY UPDATE Calls = Calls + pCalls, Charges = Charges + pCharges,
                Charged = Charged + pCharged, CallsS = CallsS + s * pCalls,
                ChargesS = ChargesS + s * pCharges, ChargedS = ChargedS + s * pCharged,
                CallsR = CallsR + r * pCalls, ChargesR = ChargesR + r * pCharges,
                ChargedR = ChargedR + r * pCharged;
        END IF;
        IF pCalls < 0 THEN
            DELETE FROM TSyslogTotal
            WHERE LogMonth IN (0, IFNULL(m, 0)) AND TelNo = pTelNo AND Calls = 0;
        END IF;
    END IF;
END//

-- The daemon's calls (a time, a direction, no charge yet) take a statement of few
-- expressions: the server prepares each expression again for every row, and at tens of
-- thousands of calls a second that is most of the trigger's cost.
CREATE TRIGGER TSyslog_TotalsInsert AFTER INSERT ON TSyslog FOR EACH ROW
BEGIN
    IF NEW.Charge IS NULL AND NEW.LogDate IS NOT NULL AND NEW.TelNo IS NOT NULL
       AND NEW.SR = 'S' THEN
        INSERT INTO TSyslogTotal (LogMonth, TelNo, Calls, Charges, Charged, CallsS, ChargesS,
                                  ChargedS, CallsR, ChargesR, ChargedR)
        VALUES (0, NEW.TelNo, 1, 0, 0, 1, 0, 0, 0, 0, 0),
               (EXTRACT(YEAR_MONTH FROM NEW.LogDate), NEW.TelNo, 1, 0, 0, 1, 0, 0, 0, 0, 0)
        ON DUPLICATE KEY UPDATE Calls = Calls + 1, CallsS = CallsS + 1;
    ELSEIF NEW.Charge IS NULL AND NEW.LogDate IS NOT NULL AND NEW.TelNo IS NOT NULL
       AND NEW.SR = 'R' THEN
        INSERT INTO TSyslogTotal (LogMonth, TelNo, Calls, Charges, Charged, CallsS, ChargesS,
                                  ChargedS, CallsR, ChargesR, ChargedR)
        VALUES (0, NEW.TelNo, 1, 0, 0, 0, 0, 0, 1, 0, 0),
               (EXTRACT(YEAR_MONTH FROM NEW.LogDate), NEW.TelNo, 1, 0, 0, 0, 0, 0, 1, 0, 0)
        ON DUPLICATE KEY UPDATE Calls = Calls + 1, CallsR = CallsR + 1;
    ELSE
        CALL TSyslog_AddTotals(NEW.TelNo, NEW.LogDate, NEW.SR, 1,
                               IF(NEW.Charge >= 0, NEW.Charge, 0), IF(NEW.Charge >= 0, 1, 0));
    END IF;
END//

CREATE TRIGGER TSyslog_TotalsDelete AFTER DELETE ON TSyslog FOR EACH ROW
    CALL TSyslog_AddTotals(OLD.TelNo, OLD.LogDate, OLD.SR, -1, -IF(OLD.Charge >= 0, OLD.Charge, 0),
                           -IF(OLD.Charge >= 0, 1, 0))//

-- A charge filled in (the daemon's update) changes only the charge columns of the
-- call's totals; the daemon's own (an outgoing call's first charge of 0 or more) again in
-- few expressions.
CREATE TRIGGER TSyslog_TotalsUpdate AFTER UPDATE ON TSyslog FOR EACH ROW
BEGIN
    IF NEW.TelNo <=> OLD.TelNo AND NEW.SR <=> OLD.SR
       AND EXTRACT(YEAR_MONTH FROM NEW.LogDate) <=> EXTRACT(YEAR_MONTH FROM OLD.LogDate) THEN
        IF OLD.Charge IS NULL AND NEW.Charge >= 0 AND NEW.SR = 'S' AND NEW.TelNo IS NOT NULL
           AND NEW.LogDate IS NOT NULL THEN
            UPDATE TSyslogTotal SET Charges = Charges + NEW.Charge, Charged = Charged + 1,
                ChargesS = ChargesS + NEW.Charge, ChargedS = ChargedS + 1
            WHERE LogMonth IN (0, EXTRACT(YEAR_MONTH FROM NEW.LogDate)) AND TelNo = NEW.TelNo;
        ELSEIF NOT (NEW.Charge <=> OLD.Charge) THEN
            CALL TSyslog_AddTotals(NEW.TelNo, NEW.LogDate, NEW.SR, 0,
                IF(NEW.Charge >= 0, NEW.Charge, 0) - IF(OLD.Charge >= 0, OLD.Charge, 0),
                IF(NEW.Charge >= 0, 1, 0) - IF(OLD.Charge >= 0, 1, 0));
        END IF;
    ELSE
        CALL TSyslog_AddTotals(OLD.TelNo, OLD.LogDate, OLD.SR, -1,
            -IF(OLD.Charge >= 0, OLD.Charge, 0), -IF(OLD.Charge >= 0, 1, 0));
        CALL TSyslog_AddTotals(NEW.TelNo, NEW.LogDate, NEW.SR, 1,
            IF(NEW.Charge >= 0, NEW.Charge, 0), IF(NEW.Charge >= 0, 1, 0));
    END IF;
END//
DELIMITER ;
