-- Demo data for trying Telvane out. Kept in UTF-8 here; scripts/create-db converts it
-- to Shift_JIS (CP932) bytes before loading, which is what the programs expect.
-- Runs unchanged on Firebird and MySQL.

INSERT INTO MRank (RankID, RankName) VALUES (1, 'Ａランク');
INSERT INTO MRank (RankID, RankName) VALUES (2, 'Ｂランク');
INSERT INTO MRank (RankID, RankName) VALUES (3, 'Ｃランク');

INSERT INTO MGyoushu (GyoushuID, GyoushuName) VALUES (1, '製造業');
INSERT INTO MGyoushu (GyoushuID, GyoushuName) VALUES (2, '卸売・小売業');
INSERT INTO MGyoushu (GyoushuID, GyoushuName) VALUES (3, '情報通信業');
INSERT INTO MGyoushu (GyoushuID, GyoushuName) VALUES (4, 'サービス業');

INSERT INTO MUser (UserID, UserName, PhoneNo, EMailAddress, EMailAddress2, CreateDate, SaveDate)
    VALUES ('001', '佐藤　一郎', '101', 'sato@example.com', 'sato.mobile@example.com', '2024-04-01 09:00:00', '2024-04-01 09:00:00');
INSERT INTO MUser (UserID, UserName, PhoneNo, EMailAddress, EMailAddress2, CreateDate, SaveDate)
    VALUES ('002', '鈴木　花子', '102', 'suzuki@example.com', '', '2024-04-01 09:00:00', '2024-04-01 09:00:00');
INSERT INTO MUser (UserID, UserName, PhoneNo, EMailAddress, EMailAddress2, CreateDate, SaveDate)
    VALUES ('003', '高橋　ソウタ', '103', '', 'takahashi@example.com', '2024-04-01 09:00:00', '2024-04-01 09:00:00');

INSERT INTO MTokui (TokuiID, TokuiCode1, TokuiCode2, TokuiKubun, TokuiRank, GyoushuID, Parentid, ScheduleOn,
    TokuiName, TokuiKana, TokuiNameS, Delegate, CreateDate, SaveDate, DelFlag, Zip, Addr1, Addr2, Tel1, Tel2, Fax, EMail, URL, Rem)
    VALUES (1, '1001', '01', 0, 1, 1, 1, 0,
    '㈱山田製作所', 'ﾔﾏﾀﾞｾｲｻｸｼﾞｮ', '㈱山田製作所', '山田　太郎', '2024-04-01 09:00:00', '2024-04-01 09:00:00', 0,
    '100-0001', '東京都千代田区表町1-2-3', '表参道ビル5F', '03-1234-5678', '', '03-1234-5679', 'info@yamada.example.jp', 'www.yamada.example.jp', '本社。毎月末締め');
INSERT INTO MTokui (TokuiID, TokuiCode1, TokuiCode2, TokuiKubun, TokuiRank, GyoushuID, Parentid, ScheduleOn,
    TokuiName, TokuiKana, TokuiNameS, Delegate, CreateDate, SaveDate, DelFlag, Zip, Addr1, Addr2, Tel1, Tel2, Fax, EMail, URL, Rem)
    VALUES (2, '1001', '02', 0, 1, 1, 1, 0,
    '㈱山田製作所　横浜工場', 'ﾔﾏﾀﾞｾｲｻｸｼﾞｮ ﾖｺﾊﾏｺｳｼﾞｮｳ', '山田製作所 横浜工場', '山田　次郎', '2024-04-01 09:00:00', '2024-04-01 09:00:00', 0,
    '220-0001', '神奈川県横浜市西区1-1', '', '045-555-1234', '', '', '', '', '親会社は㈱山田製作所');
INSERT INTO MTokui (TokuiID, TokuiCode1, TokuiCode2, TokuiKubun, TokuiRank, GyoushuID, Parentid, ScheduleOn,
    TokuiName, TokuiKana, TokuiNameS, Delegate, CreateDate, SaveDate, DelFlag, Zip, Addr1, Addr2, Tel1, Tel2, Fax, EMail, URL, Rem)
    VALUES (3, '1002', '01', 0, 2, 3, 0, 0,
    'ソフト表計算サービス株式会社', 'ｿﾌﾄﾋｮｳｹｲｻﾝｻｰﾋﾞｽ', 'ソフト表計算', '能登　美咲', '2024-04-01 09:00:00', '2024-04-01 09:00:00', 0,
    '530-0001', '大阪府大阪市北区梅田2-2-2', '', '06-1234-5678', '', '', 'support@hyo.example.jp', '', '');
INSERT INTO MTokui (TokuiID, TokuiCode1, TokuiCode2, TokuiKubun, TokuiRank, GyoushuID, Parentid, ScheduleOn,
    TokuiName, TokuiKana, TokuiNameS, Delegate, CreateDate, SaveDate, DelFlag, Zip, Addr1, Addr2, Tel1, Tel2, Fax, EMail, URL, Rem)
    VALUES (4, '1003', '01', 0, 3, 4, 0, 0,
    'ｶﾌｪ ﾐﾄﾞﾘ', 'ｶﾌｪﾐﾄﾞﾘ', 'ｶﾌｪ ﾐﾄﾞﾘ', '緑川　①子', '2024-04-01 09:00:00', '2024-04-01 09:00:00', 0,
    '150-0001', '東京都渋谷区神宮前4-4-4', '', '03-5555-9876', '', '', '', '', '駐車場Ⅱ番');

INSERT INTO TTelNo (TelNo, TokuiID, JishaUserID, TokuiUserName, Tokki)
    VALUES ('0312345678', 1, '001', '山田　様', '請求書は月末締め。折り返し希望');
INSERT INTO TTelNo (TelNo, TokuiID, JishaUserID, TokuiUserName, Tokki)
    VALUES ('0455551234', 2, '002', '工場長　田中様', '');
INSERT INTO TTelNo (TelNo, TokuiID, JishaUserID, TokuiUserName, Tokki)
    VALUES ('0612345678', 3, '003', '能登様', 'サポート契約あり');
-- Registered without its area code, as the router of a local line reports it.
INSERT INTO TTelNo (TelNo, TokuiID, JishaUserID, TokuiUserName, Tokki)
    VALUES ('55559876', 4, '001', 'ﾐﾄﾞﾘ店長', '');

INSERT INTO MTokuiUser (TokuiID, UserID) VALUES (1, '001');
INSERT INTO MTokuiUser (TokuiID, UserID) VALUES (1, '002');
INSERT INTO MTokuiUser (TokuiID, UserID) VALUES (2, '002');
INSERT INTO MTokuiUser (TokuiID, UserID) VALUES (3, '003');
INSERT INTO MTokuiUser (TokuiID, UserID) VALUES (4, '001');
