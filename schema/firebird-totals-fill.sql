/* Counts the existing call rows into the totals (firebird-totals.sql's trigger keeps them
   from then on). Writers of TSyslog wait while this runs, so no call is counted twice or
   missed; totals a writer made before it began are counted again from the rows. */
COMMIT;
SET TRANSACTION WAIT RESERVING TSyslog, TSyslogTotal FOR PROTECTED WRITE;
DELETE FROM TSyslogTotal;
INSERT INTO TSyslogTotal
SELECT LogMonth, TelNo, COUNT(*), SUM(IIF(Charge >= 0, Charge, 0)), SUM(IIF(Charge >= 0, 1, 0)),
       SUM(IIF(SR = 'S', 1, 0)), SUM(IIF(SR = 'S' AND Charge >= 0, Charge, 0)),
       SUM(IIF(SR = 'S' AND Charge >= 0, 1, 0)),
       SUM(IIF(SR = 'R', 1, 0)), SUM(IIF(SR = 'R' AND Charge >= 0, Charge, 0)),
       SUM(IIF(SR = 'R' AND Charge >= 0, 1, 0))
FROM (SELECT 0 AS LogMonth, TelNo, SR, Charge FROM TSyslog WHERE TelNo IS NOT NULL
      UNION ALL
      SELECT EXTRACT(YEAR FROM LogDate) * 100 + EXTRACT(MONTH FROM LogDate), TelNo, SR, Charge
      FROM TSyslog WHERE TelNo IS NOT NULL AND LogDate IS NOT NULL)
GROUP BY LogMonth, TelNo;
COMMIT;
