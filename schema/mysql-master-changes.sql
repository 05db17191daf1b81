-- Telvane's record of changes to the customers and numbers, for MySQL / MariaDB, applied
-- by create-db after mysql.sql (and to an existing database that lacks it).
--
-- Every row a statement inserts, updates or deletes in TTelNo or MTokui adds one to its
-- session's count here, whoever writes (a desk, an import, another program, a hand edit),
-- and the count commits or rolls back with the change. The counts only grow: the sum of
-- them changes whenever a change is committed, so a desk that keeps the two master tables
-- in memory (the call summary joins them there) reads them again only when the number of
-- sessions and the sum are no longer the ones it read before them. Each session counts in
-- a row of its own (a key it draws once), so no two writers, on one server or on the
-- nodes of a cluster, ever wait for each other here.
CREATE TABLE TMasterChange (
    Writer      CHAR(36) NOT NULL,
    Changes     BIGINT NOT NULL,
    PRIMARY KEY (Writer)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_bin;

-- The triggers run as the account that made them: it keeps TRIGGER on TTelNo and MTokui
-- and SELECT, INSERT, UPDATE on this table (README), and EXECUTE on the procedure (given
-- to the account that makes a routine, as for the call totals' procedure).
DELIMITER //
CREATE PROCEDURE TMaster_Changed()
BEGIN
    IF @telvane_master_writer IS NULL THEN
        SET @telvane_master_writer = UUID();
    END IF;
    INSERT INTO TMasterChange (Writer, Changes) VALUES (@telvane_master_writer, 1)
        ON DUPLICATE KEY UPDATE Changes = Changes + 1;
END//

CREATE TRIGGER TTelNo_ChangedInsert AFTER INSERT ON TTelNo FOR EACH ROW CALL TMaster_Changed()//
CREATE TRIGGER TTelNo_ChangedUpdate AFTER UPDATE ON TTelNo FOR EACH ROW CALL TMaster_Changed()//
CREATE TRIGGER TTelNo_ChangedDelete AFTER DELETE ON TTelNo FOR EACH ROW CALL TMaster_Changed()//
CREATE TRIGGER MTokui_ChangedInsert AFTER INSERT ON MTokui FOR EACH ROW CALL TMaster_Changed()//
CREATE TRIGGER MTokui_ChangedUpdate AFTER UPDATE ON MTokui FOR EACH ROW CALL TMaster_Changed()//
CREATE TRIGGER MTokui_ChangedDelete AFTER DELETE ON MTokui FOR EACH ROW CALL TMaster_Changed()//
DELIMITER ;
