-- Counts the existing call rows into the totals (mysql-totals.sql's triggers keep them
-- from then on). Writers of TSyslog wait while this runs, so no call is counted twice or
-- missed; totals a writer made before it began are counted again from the rows.
-- A month's groups for two years of calls fit in memory; on disk they take minutes.
SET SESSION tmp_table_size = 268435456, max_heap_table_size = 268435456;
SET autocommit = 0;
LOCK TABLES TSyslog WRITE, TSyslogTotal WRITE;
DELETE FROM TSyslogTotal;
INSERT INTO TSyslogTotal
SELECT 0, TelNo, COUNT(*), SUM(IF(Charge >= 0, Charge, 0)), SUM(IF(Charge >= 0, 1, 0)),
       SUM(IF(SR = 'S', 1, 0)), SUM(IF(SR = 'S' AND Charge >= 0, Charge, 0)),
       SUM(IF(SR = 'S' AND Charge >= 0, 1, 0)),
       SUM(IF(SR = 'R', 1, 0)), SUM(IF(SR = 'R' AND Charge >= 0, Charge, 0)),
       SUM(IF(SR = 'R' AND Charge >= 0, 1, 0))
FROM TSyslog WHERE TelNo IS NOT NULL GROUP BY TelNo;
INSERT INTO TSyslogTotal
SELECT EXTRACT(YEAR_MONTH FROM LogDate), TelNo, COUNT(*), SUM(IF(Charge >= 0, Charge, 0)),
       SUM(IF(Charge >= 0, 1, 0)),
       SUM(IF(SR = 'S', 1, 0)), SUM(IF(SR = 'S' AND Charge >= 0, Charge, 0)),
       SUM(IF(SR = 'S' AND Charge >= 0, 1, 0)),
       SUM(IF(SR = 'R', 1, 0)), SUM(IF(SR = 'R' AND Charge >= 0, Charge, 0)),
       SUM(IF(SR = 'R' AND Charge >= 0, 1, 0))
FROM TSyslog WHERE TelNo IS NOT NULL AND LogDate IS NOT NULL
GROUP BY EXTRACT(YEAR_MONTH FROM LogDate), TelNo;
COMMIT;
UNLOCK TABLES;
